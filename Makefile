# make test: install what is missing, build, run every test.
# make run:  install what is missing, build the daemon alone, start it in the foreground
#            (Ctrl+C stops it; make then ends with status 0; a SIGTERM to make or to the
#            daemon stops it in order too). TCP_PORT, UDP_PORT and RUN_FLAGS
#            (more velmorand options, such as -ip 127.0.0.1) override the settings file's.
# make client: build cevrola and its libraries alone, start it in this terminal (the server
#            of make run is at 127.0.0.1, ports 10300 and 10301); while scripts/virtual-sound
#            runs, cevrola uses its virtual sound device. Its own lines go to standard error,
#            so a script that pipes commands in (line mode) reads only cevrola's lines.
#            A SIGTERM to make or to cevrola ends cevrola as Ctrl+C does.
# make fuzz: build the fuzz targets with clang (build-fuzz) and run each for
#            FUZZ_SECONDS; fails on a finding, which is left in build-fuzz/findings.
# make tsan: build the server's and the client's tests with ThreadSanitizer (build-tsan) and run them.
# make install PREFIX=dir: build what it installs (nothing else), then install under PREFIX
#            (/usr/local unless given) velmorand in bin/, its systemd unit in
#            share/velmoran/, the flat client library with its headers, platform
#            library and kivvoipce.pc. DESTDIR=dir stages the whole tree under dir.

BUILD       ?= build
JOBS        ?= $(shell nproc)
# Tests run one a core. More at once would finish sooner (most wait rather
# than compute), but the sound tests' paced devices then starve under the
# sanitizers; and where a test program cannot have a /dev/shm of its own (not
# root), JACK's servers share one metadata database, which many opening at
# once can break.
TEST_JOBS   ?= $(JOBS)
CMAKE_FLAGS ?=
RUN_DIR     ?= run
PREFIX      ?= /usr/local
DESTDIR     ?=
# Empty: the settings file's <hostport> and <soundport> (10300 and 10301 by default).
TCP_PORT    ?=
UDP_PORT    ?=
RUN_FLAGS   ?=

FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
# Longest single input, in seconds, before the fuzzer reports a hang. The
# harnesses that play a server wait for the engine's answers (a few seconds
# an input at most); with every target sharing two cores that takes several
# times as long.
FUZZ_TIMEOUT ?= 60
FUZZ_TARGETS := commands packets server_user settings client_lines client_udp voice_playback wave_file flat_texts
TSAN_BUILD   ?= build-tsan

.PHONY: all deps configure build test run client install clean fuzz tsan

all: build

# What it says goes to standard error (make client's standard output is cevrola's).
deps:
	@scripts/install-deps >&2

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# run and client configure only a build folder that has never been configured
# (the build itself configures again when a CMakeLists.txt changed), build only
# what they start, and show the build's output only when it fails.
# Two at once (a second `make client` in another terminal) take turns.
QUIET_BUILD = mkdir -p $(BUILD) && exec 9>$(BUILD)/.quiet-build.lock && flock 9; \
	log=$(BUILD)/quiet-build-$(1).log; \
	if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
	    echo "Configuring $(BUILD)/ ..."; \
	    cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >$$log 2>&1 || { cat $$log; exit 1; }; \
	fi; \
	echo "Building $(1) (output in $$log) ..."; \
	if ! MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS) --target $(1) >$$log 2>&1; then \
	    grep -E -B2 -A6 'error|Error' $$log | head -n 80; \
	    echo "The build failed; the whole output is in $$log."; \
	    exit 1; \
	fi

# The daemon runs in a process group of its own that holds the terminal, so
# Ctrl+C reaches it alone: it stops and says so, and make ends with its status.
# It is make's own child (the recipe's shell becomes it), so a SIGTERM sent to
# make, which make passes on to its recipe, stops it in order too.
run: deps
	@$(call QUIET_BUILD,velmorand)
	@mkdir -p $(RUN_DIR)
	@exec scripts/run-in-foreground $(BUILD)/daemon/velmorand -nd -verbose -wd $(RUN_DIR) \
	    $(if $(TCP_PORT),-tcpport $(TCP_PORT)) $(if $(UDP_PORT),-udpport $(UDP_PORT)) $(RUN_FLAGS)

# Ctrl+C ends cevrola normally (status 0, as make run); so does a SIGTERM to
# make, since cevrola takes the recipe's place as make run's daemon does.
client: deps
	@{ $(call QUIET_BUILD,cevrola); } >&2
	@exec env $$(scripts/virtual-sound env) scripts/run-in-foreground $(BUILD)/handheld/cevrola

# The targets run side by side. Each grows its own corpus in the build
# directory from the committed seeds; a finding goes to findings/<target>/,
# and once mended it belongs in tests/fuzz-regressions/<target>/.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DVELMORAN_FUZZ=ON -DVELMORAN_TESTS=OFF -DVELMORAN_BENCH=OFF
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@pids=""; \
	for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/findings/$$t; \
	    $(FUZZ_BUILD)/fuzz/fuzz_$$t $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t \
	        -max_total_time=$(FUZZ_SECONDS) -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=2048 \
	        -artifact_prefix=$(FUZZ_BUILD)/findings/$$t/ >$(FUZZ_BUILD)/fuzz_$$t.log 2>&1 & \
	    pids="$$pids $$!"; \
	done; \
	failed=0; set -- $$pids; \
	for t in $(FUZZ_TARGETS); do \
	    if wait $$1; then \
	        echo "fuzz_$$t: no finding ($$(grep -E '^Done [0-9]+ runs' $(FUZZ_BUILD)/fuzz_$$t.log | tail -n 1))"; \
	    else \
	        failed=1; \
	        tail -n 60 $(FUZZ_BUILD)/fuzz_$$t.log; \
	        echo "fuzz_$$t: FINDING in $(FUZZ_BUILD)/findings/$$t/ (log: $(FUZZ_BUILD)/fuzz_$$t.log)"; \
	    fi; \
	    shift; \
	done; \
	exit $$failed

# The server's tests and the daemon's, which run its UDP thread beside the
# main loop, the platform's (window messages and hooks cross threads) and the
# client's, with their audio threads. Only ACE's and the sound libraries' own
# internals are suppressed (tests/tsan.supp).
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DVELMORAN_TSAN=ON -DVELMORAN_BENCH=OFF
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && \
	    TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	    ctest --output-on-failure -j $(JOBS) -E '_NOT_BUILT$$|^(client_)?soak$$'

# Configures only a build folder that was never configured, as run does. Run
# as root in a folder built by its owner, it leaves the owner the list of what
# it installed (which cmake --install writes), so the owner's installs go on.
install: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) $(CMAKE_FLAGS); fi
	@MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS) --target velmoran_installed
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)
	@chown --reference=$(BUILD) $(BUILD)/install_manifest.txt 2>/dev/null || true

clean:
	rm -rf $(BUILD)
