// What the rest of the backend shares with the satellites domain: its Space-Track sign-in flag
// (core/domain_signals.hpp).
#pragma once
#include "core/domain_signals.hpp"
