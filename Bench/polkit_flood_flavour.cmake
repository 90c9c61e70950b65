# The daemon flavour of the polkit flood benchmark: its paths under
# <build dir>/Bench/polkit_bench_run, its system bus a private one there.
# Kept apart so that a daemon of another tree is built the same way and runs
# beside this one (PolkitFloodBench.cpp says how).
set(polkit_bench_dir ${CMAKE_CURRENT_BINARY_DIR}/polkit_bench_run)
orvale_power_helper_flavour(OrvalePowerHelper-polkit-bench
  MARKER_PATH ${polkit_bench_dir}/state/PowerHelper.marker
  PMSET_PATH ${polkit_bench_dir}/pmset
  SOCKET_DIR ${polkit_bench_dir}/run
  SYSFS_ROOT ${polkit_bench_dir}/root
  SYSTEM_BUS unix:path=${polkit_bench_dir}/bus/bus)
