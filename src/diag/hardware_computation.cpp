/*
 * Turns the differences between successive times() readings into a CPU share, and the process's
 * own procfs entries into memory and descriptor figures. Init takes the baseline, so the first
 * CalculateCPU covers the time since construction, and later readings are compared with the one
 * before. Each share goes through CalculateCpuMinMaxAverage into the totals that GetCpuLogRecord
 * prints and RestartCounting resets, so the record has to be fetched before the restart. The
 * memory and descriptor readers store their figures only once the input has been accepted.
 */
#include "diag/hardware_computation.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <vector>

#include "base/err_info.h"
#include "base/string_format.h"
#include "base/utfconv.h"

namespace {

// Before the first sample the maximum is the smallest positive normal double, not 0, and
// the minimum the largest finite one.
constexpr double kCpuMinStart = std::numeric_limits<double>::max();
constexpr double kCpuMaxStart = std::numeric_limits<double>::min();

// A field of digits only, read as a page count whose byte size fits 64 bits; anything else
// (signs, blanks, garbage, overflow) is refused.
bool ParsePages(const std::string& field, uint32_t pageSize, int64_t& kilobytes) {
  int64_t pages = 0;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, pages);
  // from_chars refuses blanks and a plus sign but accepts a minus, and it stops without an error
  // at the first non-digit, so "17x0" is caught by the end check.
  if (ec != std::errc() || ptr != end || field.empty() || field[0] == '-') return false;
  // Tested before the multiplication, because signed overflow is undefined.
  if (pageSize != 0 && pages > std::numeric_limits<int64_t>::max() / pageSize) return false;
  kilobytes = pages * pageSize / 1024;
  return true;
}

}  // namespace

std::shared_ptr<IHardwareComputation> CreateHardwareComputation() {
  return std::make_shared<HardwareComputation>();
}

std::shared_ptr<IHardwareComputation> CreateHardwareComputation(const HardwareSources& sources) {
  return std::make_shared<HardwareComputation>(sources);
}

// The error state takes its clock from the parameter because it is declared, and so initialized,
// before _sources.
HardwareComputation::HardwareComputation(const HardwareSources& sources)
    : _cpuMin(kCpuMinStart), _cpuMax(kCpuMaxStart), _errorState(L"HardwareComputation: ", sources.clock),
      _sources(sources) {
  // Calling an empty function would throw, so the default must be in place before Init takes its
  // reading.
  if (!_sources.times) _sources.times = &::times;
  Init();
}

void HardwareComputation::Init() {
  _pidText = string_format("%d", static_cast<int>(getpid()));
  if (_sources.pageSize != 0) {
    _pageSize = _sources.pageSize;
  } else {
    const long size = sysconf(_SC_PAGESIZE);
    _pageSize = size > 0 ? static_cast<uint32_t>(size) : 4096;
  }
  _ReadTimes(_lastClock, _lastSystemTime, _lastUserTime);
}

// All three values come in the same clock ticks, so their ratio needs no conversion.
void HardwareComputation::_ReadTimes(uint64_t& clock, uint64_t& system, uint64_t& user) {
  tms t{};
  const clock_t now = _sources.times(&t);
  clock = now < 0 ? 0 : static_cast<uint64_t>(now);  // negative: the call failed
  system = static_cast<uint64_t>(t.tms_stime);
  user = static_cast<uint64_t>(t.tms_utime);
}

void HardwareComputation::Calculate() {
  CalculateCPU();
  CalculateMem();
}

void HardwareComputation::CalculateCPU() {
  uint64_t clock, system, user;
  _ReadTimes(clock, system, user);
  // A clock that did not advance or times that went back give no new value: the last repeats.
  if (clock > _lastClock && system >= _lastSystemTime && user >= _lastUserTime) {
    const uint64_t busy = (system - _lastSystemTime) + (user - _lastUserTime);
    // From clock 100, system 10, user 20 to 200, 20, 40 this gives 10 + 20 busy ticks of 100, so
    // 30 percent. Several busy threads can push it above 100.
    _currentCpu = static_cast<double>(busy) / static_cast<double>(clock - _lastClock) * 100;
  }
  _lastClock = clock;
  _lastSystemTime = system;
  _lastUserTime = user;
  // A repeated value counts as a sample too and weighs in the average.
  CalculateCpuMinMaxAverage(_currentCpu);
}

void HardwareComputation::CalculateCpuMinMaxAverage(double sample) {
  ++_sampleCount;
  _cpuMin = std::min(sample, _cpuMin);
  _cpuMax = std::max(sample, _cpuMax);
  _cpuSum += sample;
  _cpuAverage = _cpuSum / _sampleCount;
}

// The average and the current share stay readable until the next sample; the zero count alone
// makes GetCpuLogRecord say NOT READY.
void HardwareComputation::RestartCounting() {
  _sampleCount = 0;
  _cpuSum = 0.0;
  _cpuMin = kCpuMinStart;
  _cpuMax = kCpuMaxStart;
}

void HardwareComputation::_ReportError(const char* method, const std::string& text) {
  ErrInfo err(method, __FILE__, __LINE__);
  err.StrError(text.c_str());
  _errorState.SetState(err);
}  // logged here unless the error state silenced it

void HardwareComputation::CalculateMem() {
  const std::string path = _sources.procRoot + "/" + _pidText + "/statm";
  std::ifstream in(path);
  std::string line;
  // An empty file is no read error: getline fails without setting bad, and the missing fields are
  // then reported as a parsing error.
  if (!in || (!std::getline(in, line) && in.bad())) {
    _ReportError("CalculateMem", "Error reading file: " + path);
    return;
  }
  std::istringstream fields(line);
  std::vector<std::string> parts;
  for (std::string part; parts.size() < 3 && fields >> part;) parts.push_back(part);
  int64_t total = 0;
  int64_t shared = 0;
  // A malformed field changes no figure; the kernel never writes one, so it is logged.
  if (parts.size() < 2 || !ParsePages(parts[1], _pageSize, total) ||
      (parts.size() > 2 && !ParsePages(parts[2], _pageSize, shared))) {
    _ReportError("CalculateMem", "Error parsing file: " + path);
    return;
  }
  // Both fields have been parsed by now, so a bad third field cannot leave a new total beside old
  // figures.
  _totalMemory = static_cast<uint32_t>(total);
  if (parts.size() < 3) return;  // total alone
  _sharedMemory = static_cast<uint32_t>(shared);
  _privateMemory = _totalMemory - _sharedMemory;
}

void HardwareComputation::ReadHandles() {
  const std::string path = _sources.procRoot + "/" + _pidText + "/fd";
  std::error_code ec;
  uint32_t count = 0;
  // The error_code overloads do not throw. A failed increment ends the loop with ec set, and the
  // partial count is dropped.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (ec) {
    _ReportError("ReadHandles", "Error reading folder: " + path);
    return;
  }
  _handles = count;
}

std::wstring HardwareComputation::GetCpuLogRecord() const {
  if (_sampleCount == 0) return L"STATISTICS: CPU: NOT READY";
  std::wostringstream os;
  os << std::fixed << std::setprecision(1) << L"STATISTICS: CPU: avg = " << _cpuAverage << L" %, min = " << _cpuMin
     << L" %, max = " << _cpuMax << L" %";
  return os.str();
}

std::wstring HardwareComputation::GetMemoryLogRecord() const {
  std::wostringstream os;
  os << L"STATISTICS: Memory: total = " << _totalMemory << L" kB, shared = " << _sharedMemory
     << L" kB, private = " << _privateMemory << L" kB";
  return os.str();
}

std::wstring HardwareComputation::GetHandlesLogRecord() const {
  return L"STATISTICS: PID " + text::UTF8_UTF16(_pidText) + wstring_format(L" Handles: %u", _handles);
}
