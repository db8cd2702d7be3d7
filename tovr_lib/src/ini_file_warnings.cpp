// CIniFile: the warnings about values and keys that the program cannot use as
// written, with the file and the line.
#include "ini_check.h"
#include "ini_file.h"
#include "log.h"

namespace tovr_lib {

// A pointer into m_mapIni that stays valid while the entry stays in the map. It is nullptr only
// for an absent key, so an empty written value still gives a pointer.
const std::string* CIniFile::FindValue(const std::string& strKey) const
{
    const auto found = m_mapIni.find(strKey);
    return found == m_mapIni.end() ? nullptr : &found->second;
}

// 0 when m_mapLine has no line for the key.
int CIniFile::LineOf(const std::string& strKey) const
{
    const auto found = m_mapLine.find(strKey);
    return found == m_mapLine.end() ? 0 : found->second;
}

std::string CIniFile::Where(const std::string& strKey) const
{
    const std::string* pValue = FindValue(strKey);
    return "file: " + m_strFileName + ", line: " + std::to_string(LineOf(strKey)) + ", key: " + strKey +
           ", value: " + (pValue != nullptr ? *pValue : std::string());
}

void CIniFile::WarnValue(const std::string& strKey, const std::string& strProblem, const std::string& strUsed) const
{
    IniWarnOnce("CIniFile::CheckValue(" + strProblem + ", " + Where(strKey) + ", used: " + strUsed + ")");
}

void CIniFile::TellFatalValue(const std::string& strKey, const std::string& strProblem) const
{
    // Goes to Log at error level, not through IniWarnOnce, and returns without stopping the
    // program.
    Log(LOG_LEVEL_ERROR, "CIniFile::CheckValue(%s, %s)", strProblem.c_str(), Where(strKey).c_str());
}

void CIniFile::WarnUnknownKeys() const
{
    // Unknown keys are reported first, in m_mapIni's order. Then comes each line without "=" from
    // m_vecIgnoredLines, with its number and text.
    for (const auto& entry : m_mapIni) {
        if (!IniIsKeyKnown(entry.first)) {
            IniWarnOnce("CIniFile::CheckKeys(unknown key, it is ignored, file: " + m_strFileName +
                        ", line: " + std::to_string(LineOf(entry.first)) + ", key: " + entry.first + ")");
        }
    }
    for (const auto& ignored : m_vecIgnoredLines) {
        IniWarnOnce("CIniFile::CheckKeys(line without \"=\", it is ignored, file: " + m_strFileName +
                    ", line: " + std::to_string(ignored.first) + ", text: " + ignored.second + ")");
    }
}

}  // namespace tovr_lib
