// soci_include.h
//
// The one way into soci for this project: Debian's soci-config.h announces Boost support
// although no Boost headers are installed, so the Boost integration is switched off before
// soci's own headers are read. Include this instead of any soci header.
#pragma once

#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
