// Host figures that a ProxyPanel node reports as its status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvex::panel::proxypanel {

// File-system figures in bytes.
struct DiskStats {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;  // free to unprivileged users
};

// Memory figures in bytes.
struct MemoryStats {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
};

// Received and sent totals of the default-route interface, as ifconfig prints them ("1.2 GB").
struct ServerTraffic {
    std::string received;
    std::string sent;
};

// Statistics of the file system that holds `path`; all zero when they cannot be read.
DiskStats DiskUsage(const std::string& path);

// Used space of "/" as "%d%%" ("0%" when the size is unknown).
std::string GetDiskUsagePercentage();

// Received and sent totals from ifconfig; "NAN" for both when they cannot be found.
ServerTraffic GetServerTraffic();

// The two totals in parentheses of the ifconfig lines that mention bytes; "NAN" unless exactly two.
ServerTraffic ParseServerTraffic(std::string_view output);

// One-minute load average: /proc/loadavg, or the kernel's sysinfo when that cannot be read.
Result<double> LoadAverage();

// The first figure of /proc/loadavg's text.
Result<double> ParseLoadAverage(std::string_view text);

// Total and used memory from /proc/meminfo.
Result<MemoryStats> MemoryUsage();

// Total and used memory from /proc/meminfo's text: used is MemTotal - MemAvailable, or
// MemTotal - MemFree - Buffers - Cached on kernels without MemAvailable.
Result<MemoryStats> ParseMemInfo(std::string_view text);

// `value` truncated to a whole number and written as "%d%%"; negative or not a number gives "0%".
std::string FormatPercent(double value);

// part ÷ whole × 100 as FormatPercent writes it; "0%" when whole is 0.
std::string PercentOf(std::uint64_t part, std::uint64_t whole);

// Whole seconds since the process started.
std::uint64_t UptimeSeconds();

}  // namespace tarvex::panel::proxypanel
