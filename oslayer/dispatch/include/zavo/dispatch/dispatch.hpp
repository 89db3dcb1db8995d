#pragma once
// Everything of zavo::dispatch in one include.
#include <zavo/dispatch/clock.hpp>
#include <zavo/dispatch/group.hpp>
#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/scheduler.hpp>
#include <zavo/dispatch/semaphore.hpp>
#include <zavo/dispatch/timer.hpp>
#include <zavo/dispatch/virtual_scheduler.hpp>
