// Costs of one Linux reading, as the safety check pays it on the main queue:
// battery, lid and thermal state over a laptop-shaped tree in a temporary
// directory (ordinary files, not the kernel's sysfs), and the uevent
// parser.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Sysfs/SysfsReadings.h"
#include "TempDir.h"
#include "Sysfs/Uevent.h"

namespace {

using namespace std::string_literals;

// Times three readings over a tree of small files, and the parsing of one in-memory uevent
// message. Each reading benchmark builds its own tree and points a SysfsReadings at that root
// before its loop, so file creation stays out of the timing. The tree must outlive the readings
// made from its root, which is why it is declared first.
class LaptopTree {
 public:
  LaptopTree() {
    const std::string supply = "sys/class/power_supply/";
    write(supply + "AC/type", "Mains");
    write(supply + "AC/online", "1");
    write(supply + "BAT0/type", "Battery");
    write(supply + "BAT0/status", "Charging");
    write(supply + "BAT0/present", "1");
    // The charge comes from this pair: 41000000 of 52000000 is about 79 percent. The tree has no
    // capacity file.
    write(supply + "BAT0/energy_now", "41000000");
    write(supply + "BAT0/energy_full", "52000000");
    write("proc/acpi/button/lid/LID0/state", "state:      open");
    // At 45000 every zone is below both its passive trip (85000) and its critical one (105000).
    for (int zone = 0; zone < 4; ++zone) {
      const std::string dir = "sys/class/thermal/thermal_zone" + std::to_string(zone) + "/";
      write(dir + "temp", "45000");
      write(dir + "trip_point_0_type", "passive");
      write(dir + "trip_point_0_temp", "85000");
      write(dir + "trip_point_1_type", "critical");
      write(dir + "trip_point_1_temp", "105000");
    }
  }
  std::string root() const { return root_.string(); }

 private:
  // The path must be relative: joining an absolute one would drop root_ and write outside the
  // temporary directory.
  void write(const std::string& path, const std::string& value) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << value << "\n";
  }
  // Declared before root_, whose initializer reads it; members are initialized in declaration
  // order.
  orvale::test::TempDir dir_{"orvale-bench"};
  std::filesystem::path root_ = dir_.path();
};

void BM_SysfsBattery(benchmark::State& state) {
  LaptopTree tree;
  orvale::SysfsReadings readings(tree.root());
  for (auto _ : state) benchmark::DoNotOptimize(readings.battery());
}
BENCHMARK(BM_SysfsBattery);

void BM_SysfsLid(benchmark::State& state) {
  LaptopTree tree;
  orvale::SysfsReadings readings(tree.root());
  for (auto _ : state) benchmark::DoNotOptimize(readings.lidIsClosed());
}
BENCHMARK(BM_SysfsLid);

void BM_SysfsThermalFourZones(benchmark::State& state) {
  LaptopTree tree;
  orvale::SysfsReadings readings(tree.root());
  for (auto _ : state) benchmark::DoNotOptimize(readings.thermalStateIsCritical());
}
BENCHMARK(BM_SysfsThermalFourZones);

void BM_UeventParse(benchmark::State& state) {
  // The s suffix keeps the embedded NULs that separate the fields; a plain literal would end at
  // the first one, after BAT0.
  const std::string message =
      "change@/devices/LNXSYSTM:00/device:00/PNP0C0A:00/power_supply/BAT0\0ACTION=change\0"
      "DEVPATH=/devices/LNXSYSTM:00/device:00/PNP0C0A:00/power_supply/BAT0\0SUBSYSTEM=power_supply\0"
      "POWER_SUPPLY_NAME=BAT0\0POWER_SUPPLY_STATUS=Discharging\0POWER_SUPPLY_CAPACITY=80\0SEQNUM=4711\0"s;
  for (auto _ : state) benchmark::DoNotOptimize(orvale::sysfs::classifyDatagram(0, 1, false, message));
}
BENCHMARK(BM_UeventParse);

}  // namespace
