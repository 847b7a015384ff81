# The two commands of the README: `make run` and `make test`. Both install what is missing first.
#
# `make run` builds the program for users: optimised, without sanitizers, in its own folder (build-release/),
# and builds and installs nothing that only the tests use. `make test` builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer in build/ and runs every test.
BUILD ?= build
RELEASE ?= build-release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Let ccache share its cache between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The sanitizer build compiles at -O1 with line tables only: the sanitizers' usual level, and stack traces
# keep their file and line, for about a quarter less compile time than -O2 with full debug information.
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

.PHONY: run release test build harness deps deps-run bench clean

deps:
	@bash scripts/install-deps.sh test

deps-run:
	@bash scripts/install-deps.sh run

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(SANITIZE_FLAGS) $(CMAKE_FLAGS)

# CMake's own account of what it detects goes to a log, shown only when it fails.
$(RELEASE)/build.ninja: CMakeLists.txt
	@bash scripts/quiet-step.sh $(RELEASE)/configure.log "Configuring the build in $(RELEASE)/" \
	  cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_SANITIZE=OFF -DCORVANE_TESTS=OFF \
	  $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

harness: deps $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) corvane-harness

# Everything `make run` does before the program starts; `make bench` times it.
release: deps-run $(RELEASE)/build.ninja
	@bash scripts/build-release.sh $(RELEASE) $(JOBS)

run: release
	@bash scripts/run.sh $(RELEASE)

# The last line counts the skipped tests apart: ctest's own summary counts them as passed.
test: build
	@status=0; cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --output-junit $(abspath $(BUILD))/ctest-results.xml \
	  || status=$$?; python3 $(CURDIR)/tests/support/ctest_tally.py $(abspath $(BUILD))/ctest-results.xml; exit $$status

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_SANITIZE=OFF
	ninja -C $(BUILD)-bench -j $(JOBS) benchmarks corvane bare-window corvane-harness
	@# With loopback only where a network namespace can be made: the browser benchmark needs it.
	@for b in $(BUILD)-bench/*_bench; do echo "== $$b"; s=0; bash tests/support/loopback-only.sh $$b || s=$$?; \
	  if [ $$s = 77 ]; then $$b; fi; done
	@echo "== the Signal bot through the headless program"
	@python3 bench/signal_bench.py $(BUILD)-bench/corvane-harness
	@echo "== IMAP fetch from Dovecot beside imaplib"
	@bash bench/mail_fetch_bench.sh $(BUILD)-bench/mail_bench
	@echo "== make run's steps before the program starts, on a built tree"
	@bash bench/run_steps.sh $(BUILD)-bench
	@echo "== desktop start-up and idle cost"
	@bash tests/window/with-display.sh python3 bench/window_startup.py $(BUILD)-bench/corvane $(BUILD)-bench/bare-window
	@echo "== the chat in the real window"
	@bash tests/window/with-display.sh python3 bench/window_chat.py $(BUILD)-bench/corvane
	@echo "== switching the language in the real window"
	@bash tests/window/with-display.sh python3 bench/window_languages.py $(BUILD)-bench/corvane ui/dist

clean:
	rm -rf $(BUILD) $(RELEASE) $(BUILD)-bench
