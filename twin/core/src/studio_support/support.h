// The support service's models without a toolkit: tickets, reports and when to ask about them.
#pragma once

#include "studio_support/studio_tickets.h"
