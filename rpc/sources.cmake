# Sources of the RPC framework. They build twice: as ravnrpc for the host tools
# (rpc/CMakeLists.txt) and inside the card library (master/CMakeLists.txt).
file(GLOB RAVN_RPC_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/*.cpp)
set(RAVN_RPC_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/include)
set(RAVN_RPC_PRIVATE_DIR ${CMAKE_CURRENT_LIST_DIR}/src)
# The records the RPC layer moves whole are defined by the card library.
get_filename_component(RAVN_RECORDS_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../master/include ABSOLUTE)
# The executor's back-end over the card master's API: card build only, so
# ravnrpc never carries it.
file(GLOB RAVN_RPC_CARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/backend/*.cpp)
set(RAVN_RPC_CARD_PRIVATE_DIR ${CMAKE_CURRENT_LIST_DIR}/backend)
# The master server over that back-end, also card build only.
file(GLOB RAVN_RPC_SERVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/server/*.cpp)
list(APPEND RAVN_RPC_CARD_SOURCES ${RAVN_RPC_SERVER_SOURCES})
set(RAVN_RPC_SERVER_PRIVATE_DIR ${CMAKE_CURRENT_LIST_DIR}/server)
