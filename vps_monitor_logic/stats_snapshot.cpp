#include "stats_snapshot.h"

bool StatsSnapshot::empty() const { return *this == StatsSnapshot{}; }
