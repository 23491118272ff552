// build_info.h
//
// The build identity of the executable: its name, release, build time, platform and compiler.
// The daemonizer shows them in the start-up banner and usage text; every debug-log file header
// carries the wide summary.
//
//   std::cout << build::binmod_string << ' ' << build::release_string;
//   log->LogRecord(build::wversion_string);
//
// Constant data: safe from any thread, also during static initialisation.
#pragma once

namespace build {

inline constexpr char binmod_string[] = "velmar_db_service";
inline constexpr char release_string[] = "2.18.0.1";
// The leading blank belongs to the text: the banner shows two blanks after "build".
inline constexpr char build_timestamp[] = " Jun 21 2024 14:07:13";
inline constexpr char target_os[] = "Linux";
inline constexpr char compiler[] = "g++ 8.3.0";

// Name, release, build time, platform and compiler in one line for log file headers.
inline constexpr wchar_t wversion_string[] = L"velmar_db_service 2.18.0.1 Jun 21 2024 14:07:13 Linux-g++ 8.3.0";

}  // namespace build
