// What every fakeworld service file provides: a function that mounts its routes on the server
// and names the endpoints (service name -> path prefix) it serves for the endpoints file.
#pragma once
#include <map>
#include <string>

#include "http_server.hpp"
#include "world.hpp"

namespace fakeworld {


using Endpoints = std::map<std::string, std::string>;  // service -> path prefix on this server

void mount_aggregators(Server& server, World& world, Endpoints& endpoints);

}  // namespace fakeworld
