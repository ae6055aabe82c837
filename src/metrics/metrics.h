// The metrics module in one include: the collector and every reader of the host.
#pragma once

#include "metrics/bind.h"
#include "metrics/clocks.h"
#include "metrics/collector.h"
#include "metrics/disks.h"
#include "metrics/firewall.h"
#include "metrics/health.h"
#include "metrics/info.h"
#include "metrics/kmsg.h"
#include "metrics/readers.h"
#include "metrics/settings.h"
#include "metrics/storage.h"
#include "metrics/users.h"
