# make test: install what is missing, build, run every test.
# make run:  install what is missing, build, start the server in the foreground.

BUILD       ?= build
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
RUN_DIR     ?= run

.PHONY: all deps configure build test run clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ ! -x $(BUILD)/daemon/velmorand ]; then \
	    echo "velmorand is not built yet: the server daemon does not exist in this version."; \
	    exit 1; \
	fi
	@mkdir -p $(RUN_DIR)
	$(BUILD)/daemon/velmorand -nd -verbose -wd $(RUN_DIR)

clean:
	rm -rf $(BUILD)
