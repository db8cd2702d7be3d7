// The agent id from the text of agent_id: a dotted IPv4 address, the IPv4
// address of the network interface it names, or a decimal number; and the
// check that tells a text of none of these forms.
//
// Stateless; the interface lookups share the library's guarded socket.
#ifndef QUV_AGENT_ID_H
#define QUV_AGENT_ID_H

#include <cstdint>
#include <string>

#include "config_key.h"

enum class AgentIdForm { Address, Interface, Number, Other };

struct AgentIdDerivation {
    uint32_t nId;  // 0: the text yields no id
    AgentIdForm form;
};

// Address first, then interface, then the text read as StringToInt reads it
// (logging the lookup's failure first, as the agent always has). The lookup
// socket is released afterwards.
AgentIdDerivation DeriveAgentId(const std::string& strAgentId);
uint32_t ConvertAgentIdToInt(const std::string& strAgentId);

// The check of agent_id's declaration: the id as the value used (nValue),
// and the problem of a text that yields no id or is of no form above.
std::string CheckAgentId(tovr_lib::ConfigReading& reading);

#endif
