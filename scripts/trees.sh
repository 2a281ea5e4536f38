# The build trees of the test command, made alike by whichever script needs
# one (sourced by test.sh, tsan.sh and fuzz.sh from the checkout's root).
# JOBS bounds the parallel compile jobs (default: every core this process
# may use). ccache is used when installed; its cache is ccache's own
# (CCACHE_DIR, else its default in the home folder), never in the checkout.
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # A miss compiles once, taking the headers from the compiler's own list,
  # instead of running the preprocessor first: an empty cache (CI) costs
  # no more than no cache at all.
  export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
fi

# A tree first made with another compiler is made afresh: CMake keeps the
# compiler of its first configuration.
fresh_for_compiler() {
  local tree=$1 compiler=$2
  if [ -e "$tree/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$compiler\$" "$tree/CMakeCache.txt"; then
    rm -rf "$tree"
  fi
}

# build/test: AddressSanitizer and UndefinedBehaviorSanitizer, with clang
# (gcc takes about three times as long with these flags), every test and the
# fuzz targets of fuzz/ in the same tree; the benchmarks are the Release
# tree's. Both sanitizer trees compile each test binary's files as one.
# LLVM's linker links it in half the time of the system's.
configure_test_tree() {
  fresh_for_compiler build/test clang++-14
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETFERRY_SANITIZE=ON -DNETFERRY_FUZZ=ON \
    -DNETFERRY_UNITY_TESTS=ON -DNETFERRY_BENCH=OFF \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld-14 -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld-14 \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
}

# build/release: the Release programs with the system's gcc, whose warnings
# the test command keeps covered.
configure_release_tree() {
  fresh_for_compiler build/release g++
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNETFERRY_TESTS=OFF \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "${launcher[@]}" >/dev/null
}

# build/tsan: ThreadSanitizer with gcc, only the binaries of the tests that
# run threads and the programs they start (scripts/tsan.sh).
tsan_targets=(test_threads test_messages test_sockets test_tls test_wthread test_taskcontrol test_network test_entry
  test_sending test_retrieval test_dialup netferry rasapi32)
build_tsan_tree() {
  fresh_for_compiler build/tsan g++
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETFERRY_TSAN=ON -DNETFERRY_UNITY_TESTS=ON \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "${launcher[@]}" >/dev/null
  cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
}

# Tests of both sanitizer trees mostly wait on their servers: about four
# at a time per core keep the cores busy (TEST_JOBS sets the number).
test_jobs=${TEST_JOBS:-$((4 * jobs))}
