#pragma once

#include "stats_snapshot.h"

#include <QStringList>

class QString;
class QTableWidget;

// The look and the fill shared by every table of the window: the information pages' and the
// storage tab's.

// A read-only table with these column headers sharing the width, whole-row selection and no row
// numbers; the caller places it.
QTableWidget* create_table(const QStringList& headers);
// Shows rows of text cells; an empty list leaves the table as it is. Cells that read like a live
// state ("running", "ESTAB", "0.0%", ...) are drawn in green.
void update_table(QTableWidget* table, const TableRows& rows);
// Puts rows[from, to) into the table's rows of the same numbers, as update_table does.
void fill_table(QTableWidget* table, const TableRows& rows, qsizetype from, qsizetype to);

// Whether a cell reads as a live or healthy state ("running", "ESTAB", "0.0%", ...): such a cell
// is drawn in green. The test is on the lower-case text, so "inactive" and "backup.tar" count too.
bool cell_highlighted(const QString& cell);
