// messages.h
//
// Every message class of the client protocol and the pushed events, for code that handles
// many of them (the factory, the service's handler table, tests).
#pragma once

#include "dbmodel/msg/block_msg.h"
#include "dbmodel/msg/db_service_event.h"
#include "dbmodel/msg/json_msg_base.h"
#include "dbmodel/msg/json_msg_factory.h"
#include "dbmodel/msg/login_msg.h"
#include "dbmodel/msg/pattern_msg.h"
#include "dbmodel/msg/play_log_msg.h"
#include "dbmodel/msg/schedule_msg.h"
#include "dbmodel/msg/service_msg.h"
#include "dbmodel/msg/settings_msg.h"
