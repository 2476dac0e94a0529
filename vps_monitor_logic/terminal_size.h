#pragma once

// The size of an interactive shell's terminal, in characters.
struct TerminalSize {
    int columns = 80;
    int rows = 24;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};
