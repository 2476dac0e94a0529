#pragma once

class QString;

// The tables of the window share one look and one fill: VPSMonitorApp::create_table and
// VPSMonitorApp::update_table (declared with the window) live in table_helpers.cpp beside the
// rule below.

// Whether a cell reads as a live or healthy state ("running", "ESTAB", "0.0%", ...): such a cell
// is drawn in green. The test is on the lower-case text, so "inactive" and "backup.tar" count too.
bool cell_highlighted(const QString& cell);
