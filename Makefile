# Builds, installs and tests tarvik; CMake and Ninja do the work underneath.
PREFIX ?= $(HOME)/.local
DESTDIR ?=
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)

CONFIGURE = cmake -S . -G Ninja -DCMAKE_INSTALL_PREFIX="$(PREFIX)"

.PHONY: all build install uninstall deb test test-sanitize check-tools clean

all: build

check-tools:
	@missing=""; \
	for tool in cmake:cmake ninja:ninja-build g++:g++; do \
	  command -v $${tool%%:*} >/dev/null || missing="$$missing $${tool##*:}"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "tarvik needs these Debian packages to build:$$missing" >&2; \
	  echo "Install them with: sudo apt-get install$$missing" >&2; exit 1; \
	fi

build: check-tools
	@$(CONFIGURE) -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) --target tarvik hookweave

# Each prefix (below each DESTDIR) keeps the manifest of its own install, so that one
# build installed to two places uninstalls from either.
MANIFEST_DIR = $(BUILD_DIR)/install_manifests
manifest_name = $(shell printf '%s' "$(DESTDIR)$(PREFIX)" | sed 's|/*$$||; s|%|%25|g; s|/|%2F|g').txt

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"
	@mkdir -p "$(MANIFEST_DIR)" && cp "$(BUILD_DIR)/install_manifest.txt" "$(MANIFEST_DIR)/$(manifest_name)"
	@echo
	@echo "tarvik is installed in $(PREFIX)/bin, its manual page (man tarvik) in $(PREFIX)/share/man"
	@echo "and completions for bash, zsh and fish under $(PREFIX)/share. Add the line for your shell"
	@echo "to its start-up file (it names the binary, so it works before $(PREFIX)/bin is on PATH):"
	@echo '  bash  (~/.bashrc):                   eval "$$($(PREFIX)/bin/tarvik init bash)"'
	@echo '  zsh   (~/.zshrc):                    eval "$$($(PREFIX)/bin/tarvik init zsh)"'
	@echo '  fish  (~/.config/fish/config.fish):  $(PREFIX)/bin/tarvik init fish | source'

# Removes the files that `make install` from $(BUILD_DIR) put under $(PREFIX) (below
# $(DESTDIR) when given), as the manifest of that prefix lists them; an install made before
# manifests were kept per prefix leaves only the last one's, which is read instead.
uninstall:
	@manifest="$(MANIFEST_DIR)/$(manifest_name)"; \
	[ -f "$$manifest" ] || manifest="$(BUILD_DIR)/install_manifest.txt"; \
	prefix="$(PREFIX)"; prefix="$${prefix%/}"; \
	destdir="$(DESTDIR)"; destdir="$${destdir%/}"; \
	if [ ! -f "$$manifest" ]; then echo "Nothing to uninstall: $$manifest is missing" >&2; exit 1; fi; \
	removed=0; \
	while IFS= read -r file || [ -n "$$file" ]; do \
	  if [ -n "$$destdir" ]; then file="$${file#"$$destdir"}"; fi; \
	  case "$$file" in "$$prefix"/*) ;; *) continue ;; esac; \
	  file="$$destdir$$file"; \
	  if [ -e "$$file" ] || [ -L "$$file" ]; then rm -f -- "$$file" && echo "Removed $$file" && removed=1; fi; \
	done < "$$manifest"; \
	rm -f "$(MANIFEST_DIR)/$(manifest_name)"; \
	[ $$removed = 1 ] || echo "Nothing of tarvik was found in $$destdir$$prefix"

# tarvik_<version>_<arch>.deb in $(BUILD_DIR), installing under /usr. It is built in a tree
# of its own that links SQLite and ncurses as the shared libraries of the system, declared
# as the package's dependencies, so that their security updates reach tarvik; it carries
# the manual page and the changelog gzipped, and the copyright file.
DEB_BUILD_DIR ?= $(BUILD_DIR)/deb
deb: check-tools
	@$(CONFIGURE) -B $(DEB_BUILD_DIR) --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release -DTARVIK_STATIC_LIBS=OFF \
	  -DTARVIK_DEB_LAYOUT=ON >/dev/null
	@cmake --build $(DEB_BUILD_DIR) --target tarvik package_docs
	@cd $(DEB_BUILD_DIR) && cpack -G DEB -B "$(abspath $(BUILD_DIR))" >/dev/null
	@ls $(BUILD_DIR)/tarvik_*.deb

# The round a new user runs: the release build's unit tests, end-to-end tests, terminal
# tests in real bash, zsh and fish, and the sync tests against a PostgreSQL server that the
# tests start themselves. tests/deps.sh installs what is missing (as root).
test: check-tools
	@tests/deps.sh
	@$(CONFIGURE) -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTARVIK_REQUIRE_TESTS=ON >/dev/null
	@cmake --build $(BUILD_DIR)
	@echo "== tests of the release build =="
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The same tests on a build with AddressSanitizer and UndefinedBehaviorSanitizer, in
# $(SANITIZE_DIR): slower, and run by CI after `make test`.
test-sanitize: check-tools
	@tests/deps.sh
	@$(CONFIGURE) -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=ON -DTARVIK_REQUIRE_TESTS=ON >/dev/null
	@cmake --build $(SANITIZE_DIR)
	@echo "== the tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
	@cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)

# Short runs of the libFuzzer targets in tests/fuzz (clang), each for FUZZ_SECONDS. New
# inputs collect in $(FUZZ_DIR)/corpus; a crashing input is left in $(FUZZ_DIR). The
# parsers' own messages are kept out of the log (-close_fd_mask=2); libFuzzer's and the
# sanitizers' reports still reach it.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = bash_reader zsh_reader record_options search_options secrets

.PHONY: fuzz
fuzz:
	@command -v clang++ >/dev/null || { \
	  echo "make fuzz needs these Debian packages: clang libclang-rt-14-dev" >&2; exit 1; }
	@cmake -S tests/fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_DIR)
	@for target in $(FUZZ_TARGETS); do \
	  echo "== fuzzing $$target for $(FUZZ_SECONDS) s =="; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target; \
	  log=$(FUZZ_DIR)/$$target.log; \
	  $(FUZZ_DIR)/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=2 -artifact_prefix=$(FUZZ_DIR)/$$target- \
	    $(FUZZ_DIR)/corpus/$$target tests/fuzz/corpus/$$target >$$log 2>&1; \
	  status=$$?; grep -E '^Done [0-9]+ runs' $$log; \
	  [ $$status -eq 0 ] || { tail -n 60 $$log; exit 1; }; \
	done

# Times tarvik against grep, the sqlite3 shell and an empty process on generated histories
# of 10k, 100k and 1M entries (cached in bench/cache) and writes bench/results.md.
BENCH_DIR ?= build-bench
.PHONY: bench
bench: check-tools
	@command -v hyperfine >/dev/null && command -v sqlite3 >/dev/null || { \
	  echo "make bench needs these Debian packages: hyperfine sqlite3 libbenchmark-dev" >&2; exit 1; }
	@$(CONFIGURE) -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_DIR) --target tarvik empty_main sync_floor picker_bench keys_bench
	@/usr/bin/python3 bench/run.py --build $(BENCH_DIR)
