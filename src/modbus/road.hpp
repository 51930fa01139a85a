#pragma once
// Which road a client's requests take, serial RTU or CAN FD, is the configuration's choice, made
// above this layer: the configuration installs the question here, so the bus layer never reaches
// up into it. Without a question installed every request takes the serial road.
namespace wv::modbus {

using CanFdRoadQuery = bool (*)();

void set_canfd_road_query(CanFdRoadQuery query);

// True when the configuration chose CAN FD; asked at every request.
bool canfd_road();

}  // namespace wv::modbus
