# trelvo: `make demo` runs the demo configuration, `make test` runs the whole suite.
# Both install missing Debian packages first (as root, or through sudo).

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo bench assets clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# Scenes for the demo are generated here, never downloaded.
assets: build
	@bash scripts/make-demo-assets.sh $(BUILD)

demo: assets
	@mkdir -p out
	$(BUILD)/trelvo examples/demo.json 30

bench: build
	@bash bench/run_benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) out
