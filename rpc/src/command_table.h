// The protocol table as data: what the dispatcher and the handler frame check.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace ravn::rpc {

enum class Dir : uint8_t { IN = 1, OUT = 2, IO = 3 };
enum class Width : uint8_t { U8, U16, U32, ARR, STR, NAT };
enum class Kind : uint8_t { NONE, MASTER, OBJECT, MCMD, MBXREQ };
enum class P2 : uint8_t { MASTER_IN, MASTER_OUT, OWN };

struct ParamSpec {
    uint32_t type;
    Dir dir;
    Width width;
    Kind kind;
};

constexpr unsigned kMaxParams = 14;

struct CommandSpec {
    uint32_t code;
    const char* name;
    const char* client;  // "" when the client sends name
    P2 p2;
    uint8_t count;
    ParamSpec params[kMaxParams];
};

constexpr uint8_t count_of(std::initializer_list<ParamSpec> list) { return static_cast<uint8_t>(list.size()); }

inline constexpr CommandSpec kCommands[] = {
#define RPC_P(type, dir, width, kind) ParamSpec{type, Dir::dir, Width::width, Kind::kind}
#define RPC_CMD(code, name, client, p2, ...) {code, #name, client, P2::p2, count_of({__VA_ARGS__}), {__VA_ARGS__}},
#include "ravn/rpc/commands.def"
#undef RPC_CMD
#undef RPC_P
};

constexpr uint32_t kHighestCode = 128;

// The row of a code, or null for codes without a command.
inline const CommandSpec* find_command(uint32_t code) {
    for (const CommandSpec& row : kCommands) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// The parameter number of a row's first own parameter.
constexpr uint32_t first_param(const CommandSpec& row) { return row.p2 == P2::OWN ? 2 : 3; }

}  // namespace ravn::rpc
