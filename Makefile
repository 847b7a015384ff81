# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Let ccache share its cache between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test build harness deps bench clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

harness: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target corvane-harness

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_SANITIZE=OFF
	cmake --build $(BUILD)-bench -j $(JOBS) --target benchmarks corvane bare-window
	@for b in $(BUILD)-bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== desktop start-up and idle cost"
	@bash tests/window/with-display.sh python3 bench/window_startup.py $(BUILD)-bench/corvane $(BUILD)-bench/bare-window
	@echo "== the chat in the real window"
	@bash tests/window/with-display.sh python3 bench/window_chat.py $(BUILD)-bench/corvane

clean:
	rm -rf $(BUILD) $(BUILD)-bench
