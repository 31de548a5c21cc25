#pragma once
// The engine SDK for C++: the function table, values, the object protocol,
// windows, hosts and the diagnostics sink.

#include <sciter/sciter-api.h>
#include <sciter/sciter-om.hpp>
#include <sciter/sciter-value.hpp>
#include <sciter/sciter-window.hpp>
