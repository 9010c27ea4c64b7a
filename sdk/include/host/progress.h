// The host's component model as far as the filters need it, as one header: the host string and
// counted interfaces (component.h), the status indicator (status_indicator.h), the memory budget
// (memory_budget.h), the row receiver (import_rows.h), the default pixel limit (pixel_limit.h) and
// the filter configuration item that carries them with the host's settings for one call
// (filter_config.h). Kept for the hosts that include it; new code includes what it uses.
#pragma once

#include "host/component.h"
#include "host/filter_config.h"
#include "host/import_rows.h"
#include "host/memory_budget.h"
#include "host/pixel_limit.h"
#include "host/status_indicator.h"
