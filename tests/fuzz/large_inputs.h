#pragma once

#include <QByteArray>
#include <QList>

// Inputs of about a megabyte each in the shapes that would make the fuzz entry's scan
// super-linear; each entry's corpus test runs its own.
QList<QByteArray> large_inputs();
