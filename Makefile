# Builds, installs and tests tarvik; CMake and Ninja do the work underneath.
PREFIX ?= $(HOME)/.local
DESTDIR ?=
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)

CONFIGURE = cmake -S . -G Ninja -DCMAKE_INSTALL_PREFIX="$(PREFIX)"

.PHONY: all build install uninstall test check-tools clean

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

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"
	@echo
	@echo "tarvik is installed in $(PREFIX)/bin. Add the line for your shell to its start-up file:"
	@echo '  bash  (~/.bashrc):                   eval "$$(tarvik init bash)"'
	@echo '  zsh   (~/.zshrc):                    eval "$$(tarvik init zsh)"'
	@echo '  fish  (~/.config/fish/config.fish):  tarvik init fish | source'

test: check-tools
	@tests/deps.sh
	@$(CONFIGURE) -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTARVIK_REQUIRE_TESTS=ON >/dev/null
	@cmake --build $(BUILD_DIR)
	@$(CONFIGURE) -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=ON -DTARVIK_REQUIRE_TESTS=ON >/dev/null
	@cmake --build $(SANITIZE_DIR)
	@echo "== tests of the release build =="
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@echo "== the same tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
	@cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
