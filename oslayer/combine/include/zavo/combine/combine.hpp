#pragma once
// Everything of zavo::combine in one include.
#include <zavo/combine/cancellable.hpp>
#include <zavo/combine/publisher.hpp>
#include <zavo/combine/subjects.hpp>
