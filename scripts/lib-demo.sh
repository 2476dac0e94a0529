# shellcheck shell=bash
# Shared by scripts/demo and scripts/screenshots; sourced, not run. Builds the program and the
# demo SSH server, and starts that server in a temporary working folder that holds the
# program's vps_config.json. Nothing of the user's own ~/.ssh is read or written.
#
# After demo_build (or demo_programs, which builds nothing): demo_app and demo_server are the two
# programs.
# After demo_start_server: demo_workdir, demo_port and demo_server_pid are set, and an EXIT trap
# stops the server and removes the folder. File descriptor 3 must be closed in every child that
# outlives the script's own use of it ("3>&-").

demo_repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

demo_build() {
    (cd "$demo_repo" && BUILD_TARGETS="vps-monitor vps-monitor-test-server" scripts/build)
    demo_programs
}

demo_programs() {
    local build_dir="$demo_repo/${BUILD_DIR:-build}"
    demo_app="$build_dir/app/vps-monitor"
    demo_server="$build_dir/tests/support/vps-monitor-test-server"
    local program
    for program in "$demo_app" "$demo_server"; do
        if [[ ! -x "$program" ]]; then
            echo "The build made no $program" >&2
            exit 1
        fi
    done
}

demo_workdir=""
demo_server_pid=""
demo_port=""

demo_cleanup() {
    # Closing the server's standard input stops it even if the script is killed outright.
    exec 3>&-
    if [[ -n "$demo_server_pid" ]]; then
        kill -TERM "$demo_server_pid" 2>/dev/null || true
        wait "$demo_server_pid" 2>/dev/null || true
    fi
    if [[ -n "$demo_workdir" ]]; then
        rm -rf "$demo_workdir"
    fi
}

demo_start_server() {
    demo_workdir="$(mktemp -d "${TMPDIR:-/tmp}/vps-monitor-demo.XXXXXX")"
    trap demo_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    # Held open read-write here (so opening it never blocks) and closed in every child, this
    # pipe reaches end-of-file for the server exactly when the script goes away.
    mkfifo "$demo_workdir/.server-stdin"
    exec 3<>"$demo_workdir/.server-stdin"
    # DEMO_BUSYBOX=1: the server logs in the account whose shell and tools are busybox.
    local server_args=(--workdir "$demo_workdir")
    if [[ "${DEMO_BUSYBOX:-0}" == 1 ]]; then
        server_args+=(--busybox)
    fi
    # DEMO_SFTP_MODE=MODE: the file service lies in that way (the tests' proxy; "pass" for none).
    if [[ -n "${DEMO_SFTP_MODE:-}" ]]; then
        server_args+=(--sftp-mode "$DEMO_SFTP_MODE")
    fi
    "$demo_server" "${server_args[@]}" <"$demo_workdir/.server-stdin" \
        >"$demo_workdir/.server-out" 2>"$demo_workdir/.server-err" 3>&- &
    demo_server_pid=$!

    local word value
    for _ in $(seq 300); do # up to 30 s
        if read -r word value <"$demo_workdir/.server-out" && [[ "$word" == ready ]]; then
            demo_port="$value"
            break
        fi
        if ! kill -0 "$demo_server_pid" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    if [[ -z "$demo_port" ]]; then
        echo "The demo SSH server did not start within 30 s:" >&2
        cat "$demo_workdir/.server-err" >&2
        exit 1
    fi
    echo "Demo SSH server on 127.0.0.1:$demo_port; working folder $demo_workdir"
    echo "vps_config.json: $(cat "$demo_workdir/vps_config.json")"
}

# The program's HOME for the demo: a fresh folder inside the working folder. X clients find
# their cookie through HOME unless XAUTHORITY says where it is, so that is pinned first.
demo_use_home() {
    export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
    export HOME="$demo_workdir/home"
    mkdir -p "$HOME"
}
