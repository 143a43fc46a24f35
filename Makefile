# Front door: `make test` installs what the build and the tests need,
# builds from scratch into build/ and runs every test, the unit tests also
# under the sanitizers (clang, in build/fuzz beside the fuzz targets).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# Debian packages the build needs.
BUILD_PACKAGES := cmake ninja-build g++ pkg-config git \
  libboost1.81-dev libssl-dev nlohmann-json3-dev libre2-dev libarchive-dev \
  zlib1g-dev libicu-dev libqrencode-dev libpng-dev libnetfilter-conntrack-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev
# The fuzz targets' compiler (tests/fuzz).
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
# The lint run's layout and naming checks (scripts/lint).
LINT_PACKAGES := clang-format-14 clang-tidy-14
# Debian packages the tests run for real.
TEST_PACKAGES := iproute2 nftables wireguard-tools wireguard-go conntrack \
  iputils-ping iptables util-linux procps openssl zbar-tools curl openvpn tar gzip socat jq \
  apt-utils gnupg \
  chromium
# Debian packages the package build and its tests need (the booted one runs
# the package in a container with systemd as PID 1).
PACKAGE_PACKAGES := dpkg-dev binutils lintian debootstrap systemd mmdebstrap systemd-container

.PHONY: all deps build run test unit integration lint fuzz deb clean

all: build

deps:
	@tests/support/install-packages $(BUILD_PACKAGES) $(FUZZ_PACKAGES) $(LINT_PACKAGES) $(TEST_PACKAGES) $(PACKAGE_PACKAGES)
	@# Debian's Node.js 18 runs the browser tests; a machine that has its own Node keeps it.
	@command -v npm >/dev/null || tests/support/install-packages nodejs npm

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The gateway in a sandbox of namespaces: a shell next to the running daemon.
# Only the programs are built (the stand-ins it runs are scripts).
PROGRAMS := zund-vpn-runtimed zund-vpn-server zund-vpn-backup zund-vpn-updater
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAMS)
	scripts/demo

test: deps
	$(MAKE) build
	tests/support/ensure-web-user
	cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit

integration: build
	tests/support/ensure-web-user
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L integration

# The layout and names of every C++ file; FIX=1 rewrites the
# layout (scripts/lint --fix).
lint: build
	cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error
	scripts/lint -b $(BUILD_DIR) $(if $(FIX),--fix)

# Each fuzz target for FUZZ_SECONDS (default 10 minutes); findings are
# saved under $(BUILD_DIR)/fuzz/findings.
FUZZ_SECONDS ?= 600
fuzz:
	@tests/support/install-packages $(BUILD_PACKAGES) $(FUZZ_PACKAGES)
	tests/fuzz/fuzz build $(BUILD_DIR)/fuzz
	tests/fuzz/fuzz all $(BUILD_DIR)/fuzz seconds=$(FUZZ_SECONDS)

# The Debian package zund-vpn-server_<version>_<arch>.deb in this folder,
# built from scratch in build-deb/ (VERSION=... to override the version).
# KEYRING=FILE is the package repository's signing keyring: the package then
# ships it with the source the updater reads; without one it ships no source.
VERSION ?= 0.1.0~zund19
KEYRING ?=
deb: deps
	scripts/build-deb -v '$(VERSION)' $(if $(KEYRING),-k '$(KEYRING)')

clean:
	rm -rf $(BUILD_DIR) build-deb
