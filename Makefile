# SPDX-License-Identifier: MIT
# Front door: CMake presets and Ninja do the work, in build/ (and build-*/ for
# the sanitized, coverage, fuzzing and benchmark trees, and for each other
# machine). Each target first names whatever build dependency it lacks
# (scripts/require reads debian/control), and no recipe lets a failing
# command through: a pipe fails when any of its commands does.
SHELL        := /bin/bash
.SHELLFLAGS  := -eu -o pipefail -c
PREFIX       ?= /usr/local
FUZZ_SECONDS ?= 60
# The program's own code: main.cpp and these folders, which make lint and
# make coverage read whole.
PROGRAM_DIRS  = foo console confine
SOURCES       = main.cpp $(wildcard $(PROGRAM_DIRS:%=%/*.cpp))
# Every C++ file of the project, the same in a checkout and in a release.
CXX_FILES     = $(sort $(SOURCES) $(wildcard $(PROGRAM_DIRS:%=%/*.h) tests/*.cpp \
                  tests/*.h fuzz/*.cpp bench/*.cpp))
# ADD_WERROR=ON (CI's setting, from the environment or the command line)
# makes every warning of the project's own code stop the build of each tree
# a target configures; by default a newer compiler's new warning only warns.
# The package build never stops on one (debian/rules).
ADD_WERROR   ?= OFF
WERROR        = -DADD_WERROR=$(ADD_WERROR)
# The version and date of a release: the top entry of debian/changelog,
# read only by the targets that package (dpkg-dev is theirs).
VERSION       = $(shell dpkg-parsechangelog -S Version)

# The machines add is built for, by Debian's name (whose GNU triple, and so
# its compiler's package g++-TRIPLE, dpkg-architecture gives): the
# processor as debhelper names it to CMake, the qemu that runs its code here
# (- where this machine runs it itself), and the machine in the name of the
# binary tarball. amd64 is
# this machine, built with the presets in build/; every other is
# cross-built with Debian's cross compiler in build-ARCH/ and tested there.
# Then, for make test-kernel, the Debian release's own kernel of the
# machine: the flavour of its linux-image package (FLAVOUR@A+B where only
# releases A and B have it), and the qemu-system program, board, processor
# and console that boot it (- where none can: see the README); the
# program's package is the one debian/control names under the build
# profile pkg.add.PROGRAM. Last, the first
# Debian release whose archive has the machine's cross compiler: the
# machine is built on that release and the later ones only.
#               PROCESSOR QEMU                 MACHINE  KERNEL             SYSTEM               BOARD CPU                 CONSOLE  DEBIAN
ARCH_amd64    = x86_64    -                    x86_64   amd64              qemu-system-x86_64   q35   max                 ttyS0    12
ARCH_i386     = i686      -                    i686     686-pae@bookworm   qemu-system-i386     pc    max                 ttyS0    12
ARCH_arm64    = aarch64   qemu-aarch64-static  aarch64  arm64              qemu-system-aarch64  virt  max,pauth-impdef=on ttyAMA0  12
ARCH_armel    = armv7l    qemu-arm-static      armel    -                  -                    -     -                   -        12
ARCH_armhf    = armv7l    qemu-arm-static      armhf    armmp              qemu-system-arm      virt  cortex-a15          ttyAMA0  12
ARCH_loong64  = loongarch64 qemu-loongarch64-static loongarch64 -          -                    -     -                   -        13
ARCH_mips64el = mips64    qemu-mips64el-static mips64el 5kc-malta@bookworm qemu-system-mips64el malta 5KEf                ttyS0    12
ARCH_mipsel   = mipsel    qemu-mipsel-static   mipsel   4kc-malta@bookworm qemu-system-mipsel   malta 24Kf                ttyS0    12
ARCH_ppc64el  = ppc64le   qemu-ppc64le-static  ppc64le  powerpc64le        qemu-system-ppc64    pseries power9            hvc0     12
ARCH_riscv64  = riscv64   qemu-riscv64-static  riscv64  riscv64@trixie+sid qemu-system-riscv64  virt  rv64                ttyS0    12
ARCH_s390x    = s390x     qemu-s390x-static    s390x    s390x              qemu-system-s390x    s390-ccw-virtio max       ttysclp0 12
TABLE        := $(sort $(patsubst ARCH_%,%,$(filter ARCH_%,$(.VARIABLES))))
# Each row's last word a release number, lest a machine drop out unseen.
NUMBERS      := $(shell seq 99)
$(foreach arch,$(TABLE),$(if $(filter $(lastword $(ARCH_$(arch))),$(NUMBERS)),,$(error \
  ARCH_$(arch): the last column, the first Debian release that builds it, is no number)))
# The Debian release this machine runs, by number: /etc/debian_version's
# (12.11 is 12), or, on testing and unstable, which say the release they
# lead to ("forky/sid"), that one's.
DEBIAN_CODENAMES := bookworm=12 trixie=13 forky=14
DEBIAN_NUMBERED  := $(foreach name,$(DEBIAN_CODENAMES),s/^$(subst =,$$/,$(name))/;)
DEBIAN_RELEASE   := $(shell sed -n '1{s,[./].*,,;$(DEBIAN_NUMBERED)/^[0-9][0-9]*$$/p}' \
                      /etc/debian_version 2>/dev/null)
ifeq ($(DEBIAN_RELEASE),)
$(error no Debian release in /etc/debian_version ("$(shell cat /etc/debian_version 2>&1)"): \
  the Makefile knows the numbers, and the codenames $(DEBIAN_CODENAMES))
endif
# The machines this release builds: those whose first release is this one
# or an earlier one.
ARCHES       := $(strip $(foreach arch,$(TABLE),$(if $(filter $(lastword $(ARCH_$(arch))),$(wordlist \
                  1,$(DEBIAN_RELEASE),$(NUMBERS))),$(arch))))
OTHER_ARCHES := $(filter-out amd64,$(ARCHES))

ARCH ?= amd64
# The Debian release whose own kernel and packages make test-kernel's guest:
# bookworm (12), trixie (13, the stable release) or sid (unstable).
RELEASE ?= trixie
ifeq ($(ARCH_$(ARCH)),)
$(error ARCH=$(ARCH): one of $(ARCHES))
endif
PROCESSOR := $(word 1,$(ARCH_$(ARCH)))
QEMU      := $(filter-out -,$(word 2,$(ARCH_$(ARCH))))
MACHINE   := $(word 3,$(ARCH_$(ARCH)))
# The flavour of RELEASE's kernel, empty where that release has none.
KERNEL_OF := $(subst @, ,$(filter-out -,$(word 4,$(ARCH_$(ARCH)))))
KERNEL    := $(if $(or $(filter 1,$(words $(KERNEL_OF))),$(filter $(RELEASE),$(subst +, ,$(word 2,$(KERNEL_OF))))),$(word 1,$(KERNEL_OF)))
SYSTEM    := $(word 5,$(ARCH_$(ARCH)))
BOARD     := $(word 6,$(ARCH_$(ARCH)))
CPU       := $(word 7,$(ARCH_$(ARCH)))
CONSOLE   := $(word 8,$(ARCH_$(ARCH)))
# $(call triple,ARCH): the GNU triple of ARCH, as Debian names it, or a stop
# that names what gives it.
triple = $(or $(shell dpkg-architecture -f -a$(1) -qDEB_HOST_GNU_TYPE 2>/dev/null),$(error \
  ARCH=$(1): no GNU triple from dpkg-architecture: apt-get install dpkg-dev))
ifeq ($(filter $(ARCH),$(ARCHES)),)
$(error ARCH=$(ARCH) is built on Debian $(lastword $(ARCH_$(ARCH))) and later, the first whose \
  archive has its cross compiler g++-$(call triple,$(ARCH)); this machine runs Debian $(DEBIAN_RELEASE))
endif
comma     := ,
ifeq ($(ARCH),amd64)
BUILD      := build
CROSS      :=
CONFIGURE  := cmake --preset default $(WERROR)
COMPILE    := cmake --build --preset default
CTEST      := ctest --preset default
DEBIAN_BUILD :=
DEBIAN_COMPILERS :=
else
BUILD      := build-$(ARCH)
CROSS      := $(ARCH)
TRIPLE     := $(call triple,$(ARCH))
CONFIGURE  := cmake -S . -B $(BUILD) -G Ninja --toolchain cmake/cross.cmake $(WERROR) \
                -DCMAKE_BUILD_TYPE=Release -DADD_TRIPLE=$(TRIPLE) \
                -DCMAKE_SYSTEM_PROCESSOR=$(PROCESSOR) -DADD_QEMU=$(QEMU)
COMPILE    := cmake --build $(BUILD)
CTEST      := ctest --test-dir $(BUILD) --output-on-failure --no-tests=error
# Debian's cross build: the binary packages only, without the tests, which
# make test ARCH=... runs. The option and the profile both, as dh wants them.
DEBIAN_BUILD := --host-arch $(ARCH) -Pcross,nocheck
# The cross compiler named to dpkg-architecture, which would otherwise
# warn that the default one builds for this machine.
DEBIAN_COMPILERS := CC=$(TRIPLE)-gcc CXX=$(TRIPLE)-g++
export DEB_BUILD_OPTIONS := nocheck $(filter-out nocheck,$(DEB_BUILD_OPTIONS))
endif

# $(call require,PROFILES[,PACKAGES]): stops at once, naming what is
# missing, unless debian/control's Build-Depends for these build profiles
# are installed, and PACKAGES (with the cross profile and compiler for
# another machine).
# make dist reads a checkout by git, which no package build needs.
DIST_NEEDS := $(if $(wildcard .git),git)
require = @scripts/require $(foreach package,$(if $(CROSS),g++-$(TRIPLE)) $(2),--package $(package)) \
  $(subst $(eval) ,$(comma),$(strip $(if $(CROSS),cross) $(1)))

# $(call tests,CTEST COMMAND,BUILD): the tests run side by side, as many at
# once as this machine gives the run processors (nproc reads the affinity:
# under taskset -c 0,1, two), or CTEST_PARALLEL_LEVEL where that is set;
# then the tests that could not run here, each with its reason, whether or
# not a test failed. The run's status is the tests'.
TEST_JOBS = $(if $(CTEST_PARALLEL_LEVEL),,--parallel $(shell nproc))
tests     = status=0; $(1) $(TEST_JOBS) || status=$$?; scripts/skips $(2) && exit $$status

.PHONY: all add run test test-long test-kernel install package dist check-release reprotest autopkgtest release release-root every-arch \
        kernel-root cross-compilers kernel-profiles bench bench-short sanitize coverage fuzz lint clean

all: add

# The program alone needs no test library; a tree that has the tests keeps them.
add:
	$(call require,nocheck)
	@test -f $(BUILD)/build.ninja || $(CONFIGURE) -DADD_TESTS=OFF
	cmake --build $(BUILD) --target add

# ./run does this without make's own lines around it.
run:
	@./run

# Everything, and every test that the tree registers: all but the long ones,
# which make test-long adds, side by side; then the tests that could not run
# here, each with its reason.
test:
	$(call require)
	$(CONFIGURE) -DADD_TESTS=ON -DADD_LONG_TESTS=OFF
	$(COMPILE)
	$(call tests,$(CTEST),$(BUILD))

# The tests that take minutes: a full-size line and token.
test-long:
	$(call require)
	$(CONFIGURE) -DADD_TESTS=ON -DADD_LONG_TESTS=ON
	$(COMPILE)
	$(CTEST) --label-regex long --verbose

# The tests that need a kernel (the confinement, its doors, the filter's
# install, the system-call traces, the broken pipe), run on RELEASE's own
# kernel for ARCH booted under qemu-system (TCG), twice: Landlock on, and
# off by the kernel's command line. The guest's root is RELEASE's packages
# for the machine, unpacked by debootstrap's first stage and never
# configured, made once into BUILD/kernel-RELEASE/root.cpio with the kernel
# beside it (make clean, or removing the directory, makes them anew); the
# build tree's add and test programs go in at their own paths, with
# tests/kernel/init as the guest's first process. Both boots run; then each
# one's verdict is told from the guest's own lines: a boot passes where
# every test that the test programs list here for KERNEL_TESTS ran there and
# passed or skipped with a reason, nothing else ran, and each of
# KERNEL_KINDS had a test that did. Needs root (debootstrap) and Debian's
# archive.
KERNEL_TESTS  = *Confine*:*Door*:Filter*:Syscall*:BrokenPipe*
# What KERNEL_TESTS is meant to hold, apart from it: so that a selection
# that loses one is a failure and not a quieter pass.
KERNEL_KINDS  = Confine Door Filter Syscall BrokenPipe
KERNEL_PROGRAMS = unit_tests process_tests syscall_tests
KERNEL_DIR    = $(BUILD)/kernel-$(RELEASE)
DEBIAN_MIRROR ?= http://deb.debian.org/debian
DEBIAN_SECURITY ?= http://deb.debian.org/debian-security
# What the boots of machine $(1) need: what every one does, and its own
# qemu-system program's package, as build profiles.
kernel_profiles = pkg.add.kernel pkg.add.$(word 5,$(ARCH_$(1)))
test-kernel:
	@test -n "$(KERNEL)" || { echo "make test-kernel: no $(RELEASE) kernel of $(ARCH) that qemu-system boots (see the README)" >&2; exit 2; }
	$(call require,$(call kernel_profiles,$(ARCH)))
	@command -v $(SYSTEM) >/dev/null || { echo "make test-kernel: no $(SYSTEM), and debian/control names no package under pkg.add.$(SYSTEM)" >&2; exit 1; }
	$(CONFIGURE) -DADD_TESTS=ON -DADD_LONG_TESTS=OFF
	$(COMPILE) --target add $(KERNEL_PROGRAMS)
	@test -s $(KERNEL_DIR)/root.cpio || $(MAKE) --no-print-directory kernel-root ARCH=$(ARCH)
	rm -rf $(KERNEL_DIR)/stage && mkdir -p $(KERNEL_DIR)/stage$(CURDIR)/$(BUILD)/tests
	cp $(BUILD)/add $(KERNEL_DIR)/stage$(CURDIR)/$(BUILD)/
	cp $(addprefix $(BUILD)/tests/,$(KERNEL_PROGRAMS)) $(KERNEL_DIR)/stage$(CURDIR)/$(BUILD)/tests/
	cp tests/kernel/init $(KERNEL_DIR)/stage/init
	mkdir -p $(KERNEL_DIR)/stage$(CURDIR)/doc && cp doc/add.1 $(KERNEL_DIR)/stage$(CURDIR)/doc/
	cd $(KERNEL_DIR)/stage && find . | cpio -o -H newc --quiet >../tests.cpio
	cat $(KERNEL_DIR)/root.cpio $(KERNEL_DIR)/tests.cpio >$(KERNEL_DIR)/initrd
	rm -rf $(KERNEL_DIR)/stage $(KERNEL_DIR)/tests.cpio
	@# Landlock off: the security modules the kernel was built to start
	@# (CONFIG_LSM), less Landlock. Each boot's console stays in its log; its
	@# verdict, from the guest's own lines, is told after both: each test's
	@# end, "[ VERDICT ] NAME (N ms)", against the selection the programs
	@# list here, a skip's reason being the line after its "FILE:LINE: Skipped".
	lsm=$$(sed -n 's/^CONFIG_LSM="\(.*\)"$$/\1/p' $(KERNEL_DIR)/boot/config-*); \
	[[ ,$$lsm, == *,landlock,* ]] || { echo "make test-kernel: the kernel's CONFIG_LSM \"$$lsm\" starts no Landlock" >&2; exit 1; }; \
	lsm=$$(tr , '\n' <<<"$$lsm" | grep -vx landlock | paste -sd ,); \
	kernel="$$(basename $(KERNEL_DIR)/boot/vmlinu*) of $(RELEASE)"; \
	selected=$$(for tests in $(KERNEL_PROGRAMS); do \
	    $(if $(QEMU),$(QEMU) -L /usr/$(TRIPLE)) $(BUILD)/tests/$$tests --gtest_list_tests --gtest_filter='$(KERNEL_TESTS)'; \
	  done | awk '/^[^ ]/ { suite = $$1 } /^  [^ ]/ { print suite $$1 }'); \
	verdicts=; \
	for landlock in on off; do \
	  log=$(KERNEL_DIR)/landlock-$$landlock.log; \
	  echo "booting $$kernel with Landlock $$landlock: $$log"; \
	  started=$$SECONDS; \
	  $(SYSTEM) -M $(BOARD) -cpu $(CPU) -m 1536 -smp 1 -display none -monitor none \
	    -serial file:$$log -no-reboot -kernel $(KERNEL_DIR)/boot/vmlinu* -initrd $(KERNEL_DIR)/initrd \
	    -append "console=$(CONSOLE) rdinit=/init panic=-1 quiet ADD_BUILD=$(CURDIR)/$(BUILD) \
	      ADD_TESTS=$(KERNEL_TESTS) $$(test $$landlock = on || echo lsm=$$lsm)" \
	    </dev/null || echo "$(SYSTEM) failed with status $$?"; \
	  echo "Landlock $$landlock: the guest ran for $$((SECONDS - started)) s"; \
	  said=$$(tr -d '\r' <$$log | grep -a '^add-test-kernel: ' || true); \
	  echo "$$said"; \
	  modules=$$(sed -n 's/.*, security modules //p' <<<"$$said"); \
	  failed=$$(tr -d '\r' <$$log | sed -n 's/^\[  FAILED  \] \([^ ]*\.[^ ]*\).*/\1/p' | sort -u | paste -sd ' '); \
	  wrong=$$(tr -d '\r' <$$log | awk -v kinds='$(KERNEL_KINDS)' ' \
	    NR == FNR { selected[$$0]; next } \
	    $$1 == "[" && $$2 == "RUN" && $$3 == "]" { started[$$4]; reason = "" } \
	    /: Skipped$$/ { getline reason } \
	    $$1 == "[" && $$3 == "]" && $$NF == "ms)" { \
	      name = $$4; sub(/,$$/, "", name); \
	      ended[name] = $$2 == "OK" ? "passed" : $$2 == "SKIPPED" ? (reason != "" ? "skipped" : "skipped without a reason") : "failed" } \
	    END { \
	      for (t in selected) if (!(t in ended)) print t (t in started ? " never ended" : " did not run"); \
	        else if (ended[t] != "passed" && ended[t] != "skipped") print t " " ended[t]; \
	      for (t in ended) if (!(t in selected)) print t " ran unselected"; \
	      n = split(kinds, kind, " "); \
	      for (i = 1; i <= n; i++) { ran = 0; \
	        for (t in ended) if (index(t, kind[i]) && (ended[t] == "passed" || ended[t] == "skipped")) ran = 1; \
	        if (!ran) print "no " kind[i] " test ran" } }' \
	    <(printf '%s\n' "$$selected") - | sort | paste -sd ';' | sed 's/;/; /g'); \
	  if ! grep -q '^add-test-kernel: status ' <<<"$$said"; then \
	    verdict="failed: the guest stopped before its tests ended"; \
	  elif [[ -z $$modules || $$landlock = on && ,$$modules, != *,landlock,* || $$landlock = off && ,$$modules, == *,landlock,* ]]; then \
	    verdict="failed: the guest's security modules are \"$$modules\""; \
	  elif [[ -n $$wrong ]]; then \
	    verdict="failed: $$wrong"; \
	  elif grep -qx 'add-test-kernel: status 0' <<<"$$said"; then \
	    verdict=passed; \
	  else \
	    verdict="failed: $${failed:-no test named (a test program stopped: see the log)}"; \
	  fi; \
	  [[ $$verdict = passed ]] || tail -n 200 $$log; \
	  verdicts+="$$kernel, Landlock $$landlock: $$verdict"$$'\n'; \
	done; \
	printf '%s' "$$verdicts"; \
	! grep -q ': failed' <<<"$$verdicts"

# The guest's root for make test-kernel, less what no test there reads, so
# that it fits where memory is small (MIPS's Malta board): of the zone
# rules, only the one file that the traced runs read; and RELEASE's kernel,
# the newest that the archive serves for it with its updates and security
# fixes, which apt chooses here (debootstrap reads one suite). Unstable's
# Release file may be older than its Valid-Until allows (debootstrap reads
# no such date): apt is told to take it all the same, for that suite alone.
GUEST_LEAVES_OUT = var/cache var/lib/apt/lists usr/share/doc usr/share/man usr/share/locale \
                   usr/share/zoneinfo/* usr/lib/*/gconv usr/lib/*/perl-base usr/bin/perl* \
                   usr/lib/udev/hwdb.d
GUEST_KEEPS      = usr/share/zoneinfo/Europe usr/share/zoneinfo/Europe/Paris
KERNEL_APT     = -o Dir=$(abspath $(KERNEL_DIR))/apt/ -o Dir::State::status=/dev/null \
                 -o APT::Architecture=$(ARCH) -o APT::Architectures=$(ARCH) -o APT::Sandbox::User=root
# $(call SOURCES_OF,R): the lines of apt's sources for Debian release R:
# R with its updates and security fixes, or unstable alone, its Release
# taken past its Valid-Until date.
ARCHIVE_KEYS = signed-by=/usr/share/keyrings/debian-archive-keyring.gpg
SOURCES_OF   = $(if $(filter sid unstable,$(1)), \
  "deb [$(ARCHIVE_KEYS) check-valid-until=no] $(DEBIAN_MIRROR) $(1) main", \
  "deb [$(ARCHIVE_KEYS)] $(DEBIAN_MIRROR) $(1) main" \
  "deb [$(ARCHIVE_KEYS)] $(DEBIAN_MIRROR) $(1)-updates main" \
  "deb [$(ARCHIVE_KEYS)] $(DEBIAN_SECURITY) $(1)-security main")
GUEST_DEBOOTSTRAP = debootstrap --arch=$(ARCH) --variant=minbase --foreign \
  --include=busybox-static,strace,libstdc++6,tzdata $(RELEASE) $(KERNEL_DIR)/root $(DEBIAN_MIRROR)
kernel-root:
	@test -n "$(KERNEL)" || { echo "make kernel-root: no $(RELEASE) kernel of $(ARCH) that qemu-system boots (see the README)" >&2; exit 2; }
	rm -rf $(KERNEL_DIR) && mkdir -p $(KERNEL_DIR)/apt/etc/apt/preferences.d $(KERNEL_DIR)/apt/var/lib/apt/lists/partial \
	  $(KERNEL_DIR)/apt/var/cache/apt/archives/partial
	@# A download the mirror drops now and then fails the run: once more,
	@# from the start, before it fails the target.
	$(GUEST_DEBOOTSTRAP) || { echo "debootstrap failed: once more, from the start" >&2; \
	  rm -rf $(KERNEL_DIR)/root && $(GUEST_DEBOOTSTRAP); }
	for deb in $(KERNEL_DIR)/root/var/cache/apt/archives/*.deb; do \
	  dpkg-deb --fsys-tarfile $$deb | tar -x -C $(KERNEL_DIR)/root; \
	done
	cd $(KERNEL_DIR)/root && find . \( $(foreach path,$(GUEST_KEEPS),-path './$(path)' -o) -false \) -print \
	  -o \( $(foreach path,$(GUEST_LEAVES_OUT),-path './$(path)' -o) -false \) -prune -o -print \
	  | cpio -o -H newc --quiet >../root.cpio.part
	test -f $(KERNEL_DIR)/root/usr/share/zoneinfo/Europe/Paris
	printf '%s\n' $(call SOURCES_OF,$(RELEASE)) >$(KERNEL_DIR)/apt/etc/apt/sources.list
	apt-get $(KERNEL_APT) update
	@# The flavour's package names the kernel of the day, linux-image-ABI.
	@# Its image and configuration are in that package's /boot, or (from
	@# Linux 7 on) in /usr/lib/modules/ABI of the linux-*-ABI packages it
	@# depends on; no module is unpacked (the guest loads none).
	package=$$(apt-cache $(KERNEL_APT) depends linux-image-$(KERNEL) | sed -n 's/^  Depends: \(linux-image-.*\)/\1/p'); \
	[[ $$package =~ ^linux-image-[^[:space:]]+$$ ]] || { echo "make kernel-root: linux-image-$(KERNEL) of $(RELEASE) names no one kernel: \"$$package\"" >&2; exit 1; }; \
	abi=$${package#linux-image-}; \
	packages="$$package $$(apt-cache $(KERNEL_APT) depends $$package | sed -n "s/^  Depends: \(linux-[a-z]*-$$abi\)$$/\1/p" \
	  | grep -vx "linux-modules-$$abi" || true)"; \
	cd $(KERNEL_DIR)/apt && apt-get $(KERNEL_APT) download $$packages; \
	mkdir kernel ../boot; \
	for deb in *.deb; do dpkg-deb --fsys-tarfile $$deb | tar -x -C kernel --exclude='*/modules/*/kernel'; done; \
	for file in vmlinuz vmlinux config; do \
	  for path in kernel/boot/$$file-$$abi kernel/usr/lib/modules/$$abi/$$file; do \
	    test ! -f $$path || mv $$path ../boot/$$file-$$abi; \
	  done; \
	done; \
	test -f ../boot/config-$$abi && ls ../boot/vmlinu[xz]-$$abi
	mv $(KERNEL_DIR)/root.cpio.part $(KERNEL_DIR)/root.cpio
	rm -rf $(KERNEL_DIR)/root $(KERNEL_DIR)/apt

# Installs the add that make built, stripped, and its manual page, as the
# build's install rules place them under DESTDIR/PREFIX. It builds nothing,
# so that root can install what a user built.
install:
	$(call require,nocheck)
	@test -x $(BUILD)/add || { echo "make install: no $(BUILD)/add: run make first, as yourself" >&2; exit 1; }
	@case "$$(ninja -C $(BUILD) -n add)" in *'ninja: no work to do'*) ;; \
	  *) echo "make install: $(BUILD)/add is out of date: run make first, as yourself" >&2; exit 1 ;; esac
	cmake --install $(BUILD) --strip --prefix $(PREFIX)

# BUILD/add_VERSION.dsc and BUILD/add_VERSION.tar.xz, the source release,
# made by dpkg-source (each machine's tree holds its own, so that builds
# side by side share none): in a checkout from the committed sources, staged
# as add-VERSION/ under a umask of 022, so that the same commit gives the
# same bytes whoever checked it out; in an unpacked release, from the tree
# as it is, less what builds left in it (debian/source/options).
# A checkout's tree is exported to a directory of this run's own, so that
# two at once never share one.
dist:
	$(call require,nocheck,$(DIST_NEEDS))
	mkdir -p $(BUILD)
ifneq ($(wildcard .git),)
	tree=$$(mktemp -d $(abspath $(BUILD))/dist.XXXXXX) && trap 'rm -rf "$$tree"' EXIT && \
	  git archive --prefix=add-$(VERSION)/ HEAD | (umask 022 && tar -x --no-same-permissions -C "$$tree") && \
	  cd $(BUILD) && dpkg-source -b "$${tree##*/}/add-$(VERSION)"
else
	cd $(BUILD) && dpkg-source -b $(CURDIR)
endif

# The binary packages, built by dpkg-buildpackage from the source release
# unpacked as BUILD/add-VERSION: BUILD/add_VERSION_ARCH.deb, its -dbgsym
# package, .buildinfo and .changes; then BUILD/add-VERSION-MACHINE.tar.gz,
# the package's /usr, to unpack under a prefix, every date the release's.
UNPACK_RELEASE = umask 022 && dpkg-source --no-check -x $(BUILD)/add_$(VERSION).dsc
TARBALL        = add-$(VERSION)-$(MACHINE)
# The package is built on its own, not as a part of this make (whose job
# slots its debian/rules could not reach, and would warn so), in the C
# locale, so that its tools' words are their own; it fails where they warn
# (scripts/package-warnings), and not for a compiler's warning.
package:
	$(call require,$(if $(CROSS),nocheck),$(DIST_NEEDS))
	@$(MAKE) --no-print-directory dist
	rm -rf $(BUILD)/add-$(VERSION)
	$(UNPACK_RELEASE) $(BUILD)/add-$(VERSION)
	cd $(BUILD)/add-$(VERSION) && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u LANGUAGE LC_ALL=C.UTF-8 \
	  $(DEBIAN_COMPILERS) dpkg-buildpackage -us -uc -b -jauto $(DEBIAN_BUILD) 2>&1 | tee ../package.log
	@scripts/package-warnings $(BUILD)/package.log
	rm -rf $(BUILD)/tarball && mkdir -p $(BUILD)/tarball
	dpkg-deb -x $(BUILD)/add_$(VERSION)_$(ARCH).deb $(BUILD)/tarball
	mv $(BUILD)/tarball/usr $(BUILD)/tarball/$(TARBALL)
	tar -C $(BUILD)/tarball --sort=name --mtime=@$$(dpkg-parsechangelog -S Timestamp) \
	  --owner=0 --group=0 --numeric-owner --mode=u+rwX,go=rX,go-w --format=gnu -c $(TARBALL) | gzip -9n \
	  >$(BUILD)/$(TARBALL).tar.gz
	rm -rf $(BUILD)/tarball

# The packages are clean by lintian, warnings included; the packaged add
# runs, and is the hardened executable of make test's tree with that tree's
# very code (the ELF test reads both); the package's Built-Using names the
# static libraries that tree's compiler links in (the built_using test).
check-release:
	$(call require,pkg.add.release,$(DIST_NEEDS))
	@$(MAKE) --no-print-directory package
	$(CONFIGURE) -DADD_TESTS=ON
	$(COMPILE) --target elf_tests
	lintian --fail-on error,warning $(BUILD)/add_$(VERSION)_$(ARCH).changes \
	  $(BUILD)/add_$(VERSION).dsc
	rm -rf $(BUILD)/packaged && dpkg-deb -x $(BUILD)/add_$(VERSION)_$(ARCH).deb $(BUILD)/packaged
	printf '3\n4\n' | $(QEMU) $(BUILD)/packaged/usr/bin/add 2>&1 >/dev/null | grep ' a + b = 7$$'
	ADD_ELF=$(CURDIR)/$(BUILD)/packaged/usr/bin/add ADD_DEB=$(CURDIR)/$(BUILD)/add_$(VERSION)_$(ARCH).deb \
	  $(CTEST) -R '^ElfTest\.|^built_using$$'

# The binary packages built twice by Debian's reprotest from the source
# release, the second time with every variation it makes here: build path,
# time (faketime), locale, time zone, umask, file order (disorderfs, where
# there is /dev/fuse), kernel name, CPUs, home, environment and PATH.
# reprotest reaches another user and another host name only through
# `sudo -h localhost`, which Debian 12's sudo refuses.
# The second build's locale is one this machine has, so that its perl tools
# start in it rather than warn at each start that it is missing (reprotest's
# own, et_EE.UTF-8, comes with locales-all): a language's where one is
# installed, else C, whose ASCII differs from the first build's C.UTF-8.
REPROTEST_LOCALE = $(or $(firstword $(filter-out C C.% POSIX,$(shell locale -a 2>/dev/null))),C)
reprotest:
	$(call require,pkg.add.release$(comma)nocheck,$(DIST_NEEDS))
	@$(MAKE) --no-print-directory dist
	rm -rf $(BUILD)/reprotest && mkdir -p $(BUILD)/reprotest
	$(UNPACK_RELEASE) $(BUILD)/reprotest/add-$(VERSION)
	reprotest --min-cpus=2 --store-dir=$(BUILD)/reprotest/out \
	  --vary=+all,-user_group,-domain_host,locales.locale=$(REPROTEST_LOCALE)$(if $(wildcard /dev/fuse),,$(comma)-fileordering) \
	  -c '$(DEBIAN_COMPILERS) DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b $(DEBIAN_BUILD)' \
	  $(BUILD)/reprotest/add-$(VERSION) '../*.deb' -- null

# The autopkgtest of the installed package (debian/tests) after make
# package, on this system (autopkgtest's null testbed). installed-add puts
# an add of no use first on its own PATH, where make install's would be:
# it must take the package's own.
autopkgtest:
	$(call require,pkg.add.release)
	@test -f $(BUILD)/add_$(VERSION)_$(ARCH).deb || \
	  { echo "make autopkgtest: no $(BUILD)/add_$(VERSION)_$(ARCH).deb: run make package first" >&2; exit 1; }
	autopkgtest $(BUILD)/add_$(VERSION)_$(ARCH).deb $(BUILD)/add-$(VERSION)/ -- null

# make release RELEASE=R: the source release, as a user of Debian release R
# meets it, in a bare root of R made anew by debootstrap in build-R/root (a
# plain chroot, whose root is not a mount point): the README's lines as
# typed there (apt-get build-dep, ./run, make test), as root, then the
# commands RUN, in the release's directory (make dist's, of build-R/),
# with this make's ADD_WERROR.
# What RUN needs is installed there first: apt-get build-dep under
# PROFILES, and PACKAGES. The root's /proc, /sys and /dev are mounted in a
# mount namespace of the run's own, so that none is left behind, whatever
# fails. Needs root and Debian's archive; where the archive serves no R,
# that is said and nothing else done. apt reads R's suites as SOURCES_OF
# gives them.
RELEASES       = bookworm trixie sid
RELEASE  ?=
PROFILES ?=
PACKAGES ?=
RUN      ?= true
RELEASE_ROOT = build-$(RELEASE)/root
release:
	@case " $(RELEASES) " in *" $(RELEASE) "*) ;; \
	  *) echo "make release: say which, as RELEASE=trixie (one of $(RELEASES))" >&2; exit 2 ;; esac
	$(call require,pkg.add.release,$(DIST_NEEDS))
	@if wget -q -O /dev/null $(DEBIAN_MIRROR)/dists/$(RELEASE)/InRelease; then \
	  $(MAKE) --no-print-directory release-root; \
	else echo "make release: skipped: $(DEBIAN_MIRROR) serves no $(RELEASE) from here"; fi
# What make release does where the suite is served.
release-root:
	rm -rf build-$(RELEASE) && mkdir -p build-$(RELEASE)
	@$(MAKE) --no-print-directory dist BUILD=build-$(RELEASE)
	debootstrap --variant=minbase $(RELEASE) $(RELEASE_ROOT) $(DEBIAN_MIRROR) >build-$(RELEASE)/debootstrap.log 2>&1 || \
	  { tail -n 20 build-$(RELEASE)/debootstrap.log; exit 1; }
	printf '%s\n' $(call SOURCES_OF,$(RELEASE)) >$(RELEASE_ROOT)/etc/apt/sources.list
	mkdir -p $(RELEASE_ROOT)/build && umask 022 && \
	  dpkg-source --no-check -x build-$(RELEASE)/add_$(VERSION).dsc $(RELEASE_ROOT)/build/add-$(VERSION)
	unshare --mount --propagation private sh -ec 'mount -t proc proc "$$0/proc"; \
	  mount --rbind /sys "$$0/sys"; mount --rbind /dev "$$0/dev"; \
	  exec chroot "$$0" /usr/bin/env -i HOME=/root LANG=C.UTF-8 ADD_WERROR=$(ADD_WERROR) \
	    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
	    sh -ec "$$1"' $(RELEASE_ROOT) 'cd /build/add-$(VERSION) && \
	  echo "$(RELEASE): Debian $$(cat /etc/debian_version), in /build/add-$(VERSION)" && \
	  apt-get update -qq && apt-get build-dep -y -qq --no-install-recommends ./ </dev/null >/dev/null && \
	  printf "3\n4\n" | ./run && make test && \
	  { test -z "$(PROFILES)$(PACKAGES)" || { \
	    { test -z "$(PROFILES)" || apt-get build-dep -y -qq --no-install-recommends -P $(PROFILES) ./; } && \
	    { test -z "$(PACKAGES)" || apt-get install -y -qq --no-install-recommends $(PACKAGES); }; \
	  } </dev/null >/dev/null; } && $(RUN)'

# make every-arch TARGET=T: make T for every machine of the table but this
# one, side by side under make -j, each one's output kept together (-O).
every-arch: $(OTHER_ARCHES:%=every-arch/%)
every-arch/%:
	@test -n "$(TARGET)" || { echo "make every-arch: say which target, as TARGET=test" >&2; exit 2; }
	@$(MAKE) --no-print-directory $(TARGET) ARCH=$*

# The cross compilers' packages, one line, for an apt-get install.
cross-compilers:
	@echo $(foreach arch,$(OTHER_ARCHES),g++-$(call triple,$(arch)))

# The build profiles of make test-kernel for every machine that boots, one
# list, for an apt-get build-dep.
kernel-profiles:
	@echo $(subst $(eval) ,$(comma),$(sort $(foreach arch,$(ARCHES),$(if $(filter-out \
	  -,$(word 5,$(ARCH_$(arch)))),$(call kernel_profiles,$(arch))))))

# The three tables: the whole process and the per-character cost against the
# floor program, then the reader alone, built in build-bench/ so that the
# tests' tree needs no Google Benchmark. bench-short only keeps them working.
BENCH_ARGS  ?=
READER_ARGS ?=
bench:
	$(call require,pkg.add.bench)
	cmake --preset bench $(WERROR)
	cmake --build --preset bench --target add bench/all
	build-bench/bench/process_bench --add build-bench/add --floor build-bench/bench/floor \
	  --also 'floor, confined as add=build-bench/bench/floor_confined' \
	  --also 'add, unfiltered=build-bench/bench/add_unfiltered' \
	  --also 'add, allow-all filter=build-bench/bench/add_allow_all' \
	  --also 'add, unconfined=build-bench/bench/add_unconfined' \
	  --also 'add, unconfined, not PIE=build-bench/bench/add_not_pie' \
	  --also 'add, unconfined and unhardened=build-bench/bench/add_unhardened' $(BENCH_ARGS)
	@printf '\n4. The reader alone, over bytes in memory\n\n'
	build-bench/bench/reader_bench $(READER_ARGS)

bench-short:
	$(MAKE) bench BENCH_ARGS='--runs 10 --mib 1 --char-runs 1 --token-mib 1' \
	  READER_ARGS='--benchmark_min_time=0.01'

# The whole suite again, against an add built with ASan and UBSan.
sanitize:
	$(call require,pkg.add.sanitize)
	cmake --preset sanitize $(WERROR)
	cmake --build --preset sanitize
	$(call tests,ctest --preset sanitize,build-sanitize)

# make test's tests against a build that counts what they run, process
# tests included (add unconfined, so that it can write its counts); then the
# line and branch coverage of the program: main.cpp, foo/, console/ and
# confine/. The runs of add write their counts as they end; were those lost
# (written too late, or not at all), what only they run would show as
# unrun, and the share of lines run would fall below the bar that fails
# (--fail-under-line, below); so would a change that leaves code unrun.
# The counts are looked for in build-coverage/ alone: the tree's other
# builds may hold a whole Debian root, being made as this runs.
COVERED = --root . --object-directory build-coverage --filter 'main\.cpp' \
          $(PROGRAM_DIRS:%=--filter '%/') build-coverage
coverage:
	$(call require,pkg.add.coverage)
	cmake --preset coverage $(WERROR)
	cmake --build --preset coverage
	find build-coverage -name '*.gcda' -delete
	$(call tests,ctest --preset coverage,build-coverage)
	gcovr $(COVERED) --branches --txt build-coverage/branches.txt
	gcovr $(COVERED) --txt build-coverage/lines.txt --print-summary --fail-under-line 95
	@cat build-coverage/lines.txt build-coverage/branches.txt

# A bounded run of the reader's fuzzer from the seeds in fuzz/corpus, then
# of the zone rules' from the zone files tzdata installs, where there are.
fuzz:
	$(call require,pkg.add.sanitize)
	cmake --preset fuzz $(WERROR)
	cmake --build --preset fuzz
	mkdir -p build-fuzz/corpus
	build-fuzz/fuzz/operand_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=4096 -artifact_prefix=build-fuzz/ -print_final_stats=1 \
	  build-fuzz/corpus fuzz/corpus
	mkdir -p build-fuzz/zone-corpus
	build-fuzz/fuzz/zone_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=4096 -artifact_prefix=build-fuzz/zone- -print_final_stats=1 \
	  build-fuzz/zone-corpus $(wildcard /usr/share/zoneinfo/Europe)

# clang-tidy reads g++'s flags: let clang pass over the ones it lacks. For
# every file it counts what its checks found in the system headers, which
# it does not show: a count of nothing to act on, dropped. cppcheck would
# say that the filter's branch for each machine makes more configurations
# than it checks: each machine's build compiles its own. cppcheck 2.11 and
# later cut the analysis of branches short unless asked for all of it, and
# count saying so as a finding: those that know the option are asked.
# cppcheck 2.22 would also give each field of a plain structure a default of
# its own, where every row of a table fills them all.
# g++'s -ftrivial-auto-var-init=zero is one that clang 14 takes only behind
# a flag of its own, which later releases removed and refuse: clang-tidy's
# clang is asked whether it takes the option alone, and given the flag only
# where it does not.
# Its findings in the program's own headers are shown too, those of every
# folder of PROGRAM_DIRS.
TIDY_ARGS = --extra-arg=-Wno-unknown-warning-option \
            '--header-filter=^$(CURDIR)/($(subst $(eval) ,|,$(strip $(PROGRAM_DIRS))))/'
TIDY_ZERO_INIT = --extra-arg=-enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang
lint:
	$(call require,pkg.add.lint)
	@test -f build/compile_commands.json || cmake --preset default $(WERROR) -DADD_TESTS=OFF
	printf 'int main() { return 0; }\n' >build/zero-init-probe.cpp
	zero_init=$$(clang-tidy --quiet '--checks=-*,readability-else-after-return' build/zero-init-probe.cpp \
	    -- -ftrivial-auto-var-init=zero >/dev/null 2>&1 || echo '$(TIDY_ZERO_INIT)') && \
	  clang-tidy -p build --quiet $(TIDY_ARGS) $$zero_init $(SOURCES) 2>&1 | \
	  sed '/^[0-9][0-9]* warnings\{0,1\} generated\.$$/d'
	check_level=$$(cppcheck --check-level=exhaustive --version >/dev/null 2>&1 && \
	    echo --check-level=exhaustive || true) && \
	  cppcheck $$check_level --enable=warning,style,performance,portability --std=c++20 --language=c++ \
	    --library=googletest --error-exitcode=1 --inline-suppr --quiet --suppress=toomanyconfigs \
	    --suppress=uninitMemberVarNoCtor -I . -I tests \
	    main.cpp $(PROGRAM_DIRS) tests fuzz bench/process_bench.cpp bench/reader_bench.cpp && \
	  cppcheck $$check_level --enable=warning,style,performance,portability --language=c \
	    --error-exitcode=1 --quiet bench/floor.c
	clang-format --dry-run --Werror $(CXX_FILES)

# What the builds left, in a checkout and in a release alike: what
# dpkg-source leaves out of a release (debian/source/options' tar-ignore
# patterns, from the top of the tree), which is git's ignore list too.
LEFTOVERS = $(shell sed -n 's/^tar-ignore *= *//p' debian/source/options)
clean:
	@test -n "$(strip $(LEFTOVERS))" || { echo "make clean: no tar-ignore = PATTERN in debian/source/options" >&2; exit 1; }
	rm -rf $(wildcard $(LEFTOVERS))
