#pragma once

// config.json: the record it fills, how its text decodes, and where it is looked for.

#include "app/config_lookup.hpp"
#include "config/config_decoding.hpp"
#include "config/config_record.hpp"
