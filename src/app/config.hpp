#pragma once

// config.json: the record it fills, how its text decodes, and where it is looked for.

#include "app/config_decoding.hpp"
#include "app/config_lookup.hpp"
#include "app/config_record.hpp"
