# The front door: `make run` builds and starts the server, `make test` builds with sanitizers and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/corvan-ccache

.PHONY: deps deps-run deps-test deps-bench test tsan fuzz run bench build-test build-tsan build-fuzz build-release db clean

# The packages of scripts/install-deps.sh: building and running (deps-run), with what the tests add
# (deps-test) or what the benchmarks add (deps-bench); deps installs them all.
deps:
	@./scripts/install-deps.sh all

deps-run:
	@./scripts/install-deps.sh run

deps-test:
	@./scripts/install-deps.sh test

deps-bench:
	@./scripts/install-deps.sh bench

build-test: deps-test
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVAN_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# The database tests run against a PostgreSQL and a MariaDB server started on loopback in a temporary
# folder and stopped afterwards, whatever the tests gave.
test: build-test
	@cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CURDIR)/scripts/with-db-servers.sh ctest --output-on-failure -j $(JOBS)

# The stress tests under the thread sanitizer, in a build of their own that holds only the library and them.
build-tsan: deps-test
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVAN_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)

tsan: build-tsan
	@cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -L tsan -j $(JOBS)

# The fuzz programs of the parsers of outside input (clang, libFuzzer), in a build of their own with the
# whole library instrumented. One program a seed folder vrel/test/fuzz/corpus/<name>, each run for its
# share of FUZZ_SECONDS, all of them even after one fails; new inputs go to build/fuzz/corpus/<name>, a
# crashing one to build/fuzz/<name>-crash-*.
FUZZ_SECONDS ?= 60
build-fuzz: deps-test
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVAN_FUZZ=ON -DCORVAN_TESTS=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS)

fuzz: build-fuzz
	@seeds=(vrel/test/fuzz/corpus/*/); share=$$(( $(FUZZ_SECONDS) / $${#seeds[@]} )); (( share > 0 )) || share=1; \
	failed=(); \
	for seed in "$${seeds[@]}"; do \
	  name=$$(basename $$seed); \
	  mkdir -p build/fuzz/corpus/$$name; \
	  echo "fuzz: $$name for $$share s"; \
	  build/fuzz/$$name-fuzz -max_total_time=$$share -max_len=16384 -print_final_stats=1 -artifact_prefix=build/fuzz/$$name- \
	    build/fuzz/corpus/$$name $$seed || failed+=($$name); \
	done; \
	if (( $${#failed[@]} )); then echo "fuzz: failed: $${failed[*]}"; exit 1; fi

build-release: deps-run
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVAN_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

# The default SQLite database, made from the shipped schema when it is absent (never overwritten).
# The built-in users' passwords come from CORVAN_ADMIN_PASSWORD and CORVAN_AGENT_PASSWORD.
DB ?= home/db/corvan.db
db: build-release
	@if [ -e "$(DB)" ]; then echo "corvan: $(DB) exists, kept as it is."; \
	else ./scripts/create-db.sh sqlite "$(DB)"; fi

# The server in the foreground on home/: the built programs are copied to home/bin, so their home is
# home/ (the parent of the program's directory) and `home/bin/corvan stop` and `home/bin/corvan-admin`
# find the same pid file, server.xml and database. PORT=N listens on port N instead of the one in
# home/conf/server.xml, through a copy of that file in build/run/ (the checkout stays as it is). Once its
# connector listens, the server prints the address to open ("corvan listening on http://...").
PORT ?=
RUN_CONF := build/run/server.xml
run: db
	@install -d home/bin && install -m 755 build/release/corvan build/release/corvan-admin home/bin/
	@install -m 755 build/release/upgrade home/upgrade/upgrade
	@if [ -z "$(PORT)" ]; then \
	  echo "corvan: starting in the foreground on $(CURDIR)/home (Ctrl-C or 'home/bin/corvan stop' stops it)"; \
	  exec home/bin/corvan -i; \
	fi; \
	[[ "$(PORT)" =~ ^[1-9][0-9]{0,4}$$ ]] && (( $(PORT) <= 65535 )) || { echo "corvan: PORT must be a port number, not '$(PORT)'" >&2; exit 2; }; \
	install -d $(dir $(RUN_CONF)); \
	sed '0,/<Connector[ >]/s/\(<Connector[^>]*\bport="\)[0-9]*"/\1$(PORT)"/' home/conf/server.xml >$(RUN_CONF); \
	grep -q '<Connector[^>]*\bport="$(PORT)"' $(RUN_CONF) || { echo "corvan: no Connector port to change in home/conf/server.xml" >&2; exit 1; }; \
	echo "corvan: starting in the foreground on $(CURDIR)/home, port $(PORT) ($(RUN_CONF); Ctrl-C or 'home/bin/corvan stop' stops it)"; \
	exec home/bin/corvan -i -c $(RUN_CONF)

bench: deps-bench
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVAN_TESTS=OFF -DCORVAN_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@./scripts/with-db-servers.sh bash -c 'for b in build/bench/*-bench; do [ -x "$$b" ] && "$$b"; done'
	@bash bench/http.sh build/bench/vrel-testd
	@bash bench/static.sh build/bench/vrel-testd
	@bash bench/alerts.sh build/bench
	@./scripts/with-db-servers.sh bash bench/collector.sh build/bench
	@bash bench/big-reports.sh build/bench
	@./scripts/with-db-servers.sh bash bench/events.sh build/bench
	@bash bench/login.sh build/bench
	@bash bench/slow-heads.sh build/bench
	@bash bench/login-flood.sh build/bench
	@bash bench/anonymous-sessions.sh build/bench
	@./scripts/with-db-servers.sh bash bench/upgrade.sh build/bench
	@./scripts/with-db-servers.sh bash bench/admin.sh build/bench
	@bash bench/reload.sh build/bench
	@./scripts/with-db-servers.sh bash bench/start.sh build/bench
	@./scripts/install-deps.sh test && bash bench/pages.sh build/bench

clean:
	rm -rf build
