# trelvo: `make demo` runs the demo configuration, `make test` runs the whole suite.
# Both install missing Debian packages first (as root, or through sudo).

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-asan test-tsan test-fuzz demo demo-street bench \
	bench-scaling bench-memory assets models clean

all: build

deps:
	@bash scripts/install-deps.sh

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# Instrumented builds, each in a directory of its own: the whole suite, then a short run of the
# demo configuration (scripts/sanitized-test.sh). Any sanitizer report fails them.
test-asan: deps
	@bash scripts/sanitized-test.sh address build-asan $(JOBS)

test-tsan: deps
	@bash scripts/sanitized-test.sh thread build-tsan $(JOBS)

# libFuzzer targets (clang), FUZZ_SECONDS each, from the seed corpora under fuzz/.
FUZZ_SECONDS ?= 45
test-fuzz: deps
	@bash scripts/install-deps.sh clang-14 libclang-rt-14-dev
	@bash scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

# Scenes for the demo are generated here, never downloaded. The demo needs only the program,
# the motion plugin and the scene generator.
assets: configure
	@cmake --build $(BUILD) -j$(JOBS) --target trelvo qzmotion make_scene models
	@bash scripts/make-demo-assets.sh $(BUILD)

# The event log is kept as out/events.jsonl; the run ends with out/report.png and a summary.
demo: assets
	@bash scripts/run-demo.sh $(BUILD) examples/demo.json 30 out

# Real footage: the street video of Debian's opencv-doc package (installed when missing), with
# the people detector and the motion detector side by side, and the trained seg and depth models
# beside them once `make models` has put them into models/. Outputs in out/street/.
STREET_MODELS = models/yolo26n-seg.onnx models/depth-anything-v2-small.onnx
demo-street: configure
	@cmake --build $(BUILD) -j$(JOBS) --target trelvo qzmotion qzpeople
	@bash scripts/street-footage.sh
	@if ls $(STREET_MODELS) >/dev/null 2>&1; then \
	  bash scripts/run-demo.sh $(BUILD) examples/street-models.json 60 out/street; \
	else \
	  echo "demo-street: no trained models in models/ yet; 'make models' fetches them and adds a seg and a depth channel"; \
	  bash scripts/run-demo.sh $(BUILD) examples/street.json 60 out/street; \
	fi

# Real trained models from the Hugging Face hub into models/ (scripts/make-models.sh): names and
# revisions by SEG_REPO, SEG_FILE, SEG_REVISION, DEPTH_REPO, DEPTH_FILE, DEPTH_REVISION; files from
# disk by SEG_PT, DEPTH_ONNX. UNTRAINED=1 makes the same networks' graphs with weights that are
# not the trained ones, into models/untrained/, where the hub serves none of the trained names.
models:
	@bash scripts/make-models.sh models $(if $(UNTRAINED),--untrained)

bench: build
	@bash bench/run_benchmarks.sh $(BUILD)

# 0 to 6 channels plus the overview; the table goes into docs/performance.md.
bench-scaling: build
	@/usr/bin/python3 bench/compare.py scaling --build $(BUILD) --doc docs/performance.md

# Four channels for ten minutes; the resident-memory curve lands in out/memory.csv and .png.
bench-memory: build
	@/usr/bin/python3 bench/compare.py memory --build $(BUILD) --csv out/memory.csv

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz out
