# trelvo: `make demo` runs the demo configuration, `make test` runs the whole suite.
# Both install missing Debian packages first (as root, or through sudo).

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo bench assets clean

all: build

deps:
	@bash scripts/install-deps.sh

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

# Scenes for the demo are generated here, never downloaded. The demo needs only the program,
# the motion plugin and the scene generator.
assets: configure
	@cmake --build $(BUILD) -j$(JOBS) --target trelvo qzmotion make_scene models
	@bash scripts/make-demo-assets.sh $(BUILD)

demo: assets
	@mkdir -p out
	$(BUILD)/trelvo examples/demo.json 30

bench: build
	@bash bench/run_benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) out
