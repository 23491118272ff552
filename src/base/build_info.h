// build_info.h
//
// The build identity of the executable: its name, release, build time, platform and compiler.
// The daemonizer shows them in the start-up banner and usage text; every debug-log file header
// carries the wide summary. Release, time and compiler come from the build (the CMake project
// version, the configure time or SOURCE_DATE_EPOCH, the compiler in use).
//
//   std::cout << build::binmod_string << ' ' << build::release_string;
//   log->LogRecord(build::wversion_string);
//
// Constant data: safe from any thread, also during static initialisation.
#pragma once

#include "base/build_identity.h"  // generated: VELMAR_BUILD_RELEASE, _TIMESTAMP, _COMPILER

namespace build {

inline constexpr char binmod_string[] = "velmar_db_service";
inline constexpr char release_string[] = VELMAR_BUILD_RELEASE;
// The leading blank belongs to the text: the banner shows two blanks after "build".
inline constexpr char build_timestamp[] = VELMAR_BUILD_TIMESTAMP;
inline constexpr char target_os[] = "Linux";
inline constexpr char compiler[] = VELMAR_BUILD_COMPILER;

// Name, release, build time, platform and compiler in one line for log file headers.
inline constexpr wchar_t wversion_string[] =
    L"velmar_db_service " VELMAR_BUILD_RELEASE VELMAR_BUILD_TIMESTAMP " Linux-" VELMAR_BUILD_COMPILER;

}  // namespace build
