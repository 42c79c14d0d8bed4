/// @file
/// Name masks for client-side filtering of browse results.
#pragma once

#include "tovi/Masks.h"  // MatchesMask: the framework's file-mask matcher
