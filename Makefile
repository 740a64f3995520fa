# Entry points.  Each installs what it needs (tools/install-deps) on a fresh
# Debian 12 machine.
#   make        build the host tools and tests, and build/boot.img
#   make demo   build, then boot the image under QEMU with the probe kernel,
#               from a boot loader and under UEFI firmware (edk2)
#   make test   build, then run every test (host unit tests, fuzzing, QEMU boots)
#   make bench  build, then compare the XZ decoder's speed with xz-utils: time
#               on the host, guest instructions on Arm (QEMU, TCG)
#   make fuzz-efi  build, then fuzz the EFI stub for 10 minutes per target
# The presets build here.
BUILD := build
# How many jobs the build and the tests run at once: a positive number.
JOBS ?= $(shell nproc)
jobs_non_digits := $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst \
  7,,$(subst 8,,$(subst 9,,$(JOBS)))))))))))
ifneq ($(words $(JOBS))$(jobs_non_digits)$(filter 0%,$(JOBS)),1)
$(error JOBS must be a positive number of jobs, not '$(JOBS)')
endif

.PHONY: all deps build demo test bench fuzz-efi clean

all: build

deps:
	@tools/install-deps
	@tools/fetch-deps $(BUILD)/deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

demo: build
	@echo "== boot loader start (QEMU's loader, SVC mode)"
	tools/boot-qemu $(BUILD)/boot.img
	@echo "== UEFI start (edk2)"
	tools/boot-qemu --uefi edk2 --append "console=ttyAMA0" $(BUILD)/boot.img

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

bench: build
	@tools/fetch-deps $(BUILD)/deps bench
	bench/xz-speed $(BUILD)

# The EFI stub's fuzz targets, each for EFI_FUZZ_LONG_SECONDS (e.g.
# make fuzz-efi EFI_FUZZ_LONG_SECONDS=3600), keeping their corpora in
# build/tests/fuzz/efi/work-NAME-long.
EFI_FUZZ_LONG_SECONDS ?= 600
fuzz-efi: build
	cmake -DEFI_FUZZ_LONG_SECONDS=$(EFI_FUZZ_LONG_SECONDS) $(BUILD) >/dev/null
	cmake --build $(BUILD) --target efi-fuzz-long

clean:
	rm -rf $(BUILD)
