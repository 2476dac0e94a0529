#pragma once

#include <QString>

// One word for the POSIX shell: the text in single quotes, each single quote inside written as
// '\'' so that no character of it keeps a meaning to the shell.
QString shell_quote(const QString& word);
