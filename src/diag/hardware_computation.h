// hardware_computation.h
//
// The service process's own use of the machine: CPU share sampled every second and summed up
// per minute (min, average, max), resident/shared/private memory from /proc/<pid>/statm, and
// the number of open descriptors in /proc/<pid>/fd, each with a "STATISTICS: " log line.
//
//   auto hw = CreateHardwareComputation();
//   hw->CalculateCPU();                              // every second
//   log->LogRecord(hw->GetCpuLogRecord());           // every minute, then:
//   hw->RestartCounting(); hw->CalculateMem(); hw->ReadHandles();
//
// A reading that fails (a missing or malformed /proc entry) is logged through an error state,
// at most once a minute, and leaves the figure as it was. No lock: one thread at a time.
#pragma once

#include <sys/times.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "diag/error_state.h"
#include "diag/statistics.h"

class IHardwareComputation {
 public:
  virtual ~IHardwareComputation() = default;
  virtual void Calculate() = 0;  // CalculateCPU, then CalculateMem
  virtual double CurrentCpu() const = 0;  // percent of one processor
  virtual double MinCpu() const = 0;
  virtual double AverageCpu() const = 0;
  virtual double MaxCpu() const = 0;
  virtual uint32_t CurrentTotalMemory() const = 0;  // kB
  virtual uint32_t CurrentSharedMemory() const = 0;
  virtual uint32_t CurrentPrivateMemory() const = 0;
  virtual std::wstring GetMemoryLogRecord() const = 0;
  virtual void CalculateCPU() = 0;  // one reading, one sample
  virtual void CalculateMem() = 0;
  virtual void ReadHandles() = 0;
  virtual std::wstring GetCpuLogRecord() const = 0;
  virtual void RestartCounting() = 0;  // a new summary period
  virtual std::wstring GetHandlesLogRecord() const = 0;
};

// Where the figures come from; tests give fake ones.
struct HardwareSources {
  std::string procRoot = "/proc";
  std::function<clock_t(tms*)> times = &::times;
  uint32_t pageSize = 0;  // 0: the system's
  WallSecondsClock clock = &SystemWallSeconds;  // minutes of the error state
};

std::shared_ptr<IHardwareComputation> CreateHardwareComputation();
std::shared_ptr<IHardwareComputation> CreateHardwareComputation(const HardwareSources& sources);

class HardwareComputation : public IHardwareComputation {
 public:
  explicit HardwareComputation(const HardwareSources& sources = HardwareSources());

  void Init();  // process id, page size and the first CPU reading

  void Calculate() override;
  double CurrentCpu() const override { return _currentCpu; }
  double MinCpu() const override { return _cpuMin; }
  double AverageCpu() const override { return _cpuAverage; }
  double MaxCpu() const override { return _cpuMax; }
  uint32_t CurrentTotalMemory() const override { return _totalMemory; }
  uint32_t CurrentSharedMemory() const override { return _sharedMemory; }
  uint32_t CurrentPrivateMemory() const override { return _privateMemory; }
  std::wstring GetMemoryLogRecord() const override;
  void CalculateCPU() override;
  void CalculateMem() override;
  void ReadHandles() override;
  std::wstring GetCpuLogRecord() const override;
  void RestartCounting() override;
  std::wstring GetHandlesLogRecord() const override;

  void CalculateCpuMinMaxAverage(double sample);

 private:
  void _ReportError(const char* method, const std::string& text);
  void _ReadTimes(uint64_t& clock, uint64_t& system, uint64_t& user);

  uint32_t _pageSize = 0;
  std::string _pidText;
  uint64_t _lastClock = 0;
  uint64_t _lastSystemTime = 0;
  uint64_t _lastUserTime = 0;
  double _currentCpu = 0.0;
  uint32_t _totalMemory = 0;
  uint32_t _sharedMemory = 0;
  uint32_t _privateMemory = 0;
  uint32_t _handles = 0;
  double _cpuSum = 0.0;
  double _cpuMin;
  double _cpuAverage = 0.0;
  double _cpuMax;
  uint32_t _sampleCount = 0;
  ErrorState _errorState;
  HardwareSources _sources;
};
