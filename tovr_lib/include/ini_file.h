#ifndef TOVR_LIB_INI_FILE_H
#define TOVR_LIB_INI_FILE_H

// The flat configuration file: lines of key = value, no sections.
//
// Line rules (one line is the text up to a line feed):
//   - trailing carriage returns, then trailing blanks, then leading blanks are removed
//     (blanks are spaces only; tabs stay);
//   - an empty line or one starting with ';' or '#' is ignored, so is a line without '=';
//   - key = text before the first '=' without trailing blanks, value = the rest without
//     leading blanks; the last line for a key wins.
//
// No lock: each thread uses an object of its own. Values live in memory; only Save
// touches the disk, and it replaces the file atomically so readers never see half of it.
//
// Every reader notes the key as one the program knows, with the value taken
// (ini_check.h). A program reads its keys through their declarations
// (config_key.h), which tell, once a round, with the file and the line, every
// written value outside its key's kind or range and the value used instead.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovr_lib {

class CIniFile {
public:
    CIniFile();

    // 0; -1 empty name; -2 the file cannot be opened or is a directory (the held values
    // stay; errno tells why).
    int Load(const std::string& strFile);
    // Load of the stored name; -1 when none is stored.
    int Reload();
    // Writes every entry, sorted, as "key = value\n" to strFile (or the stored name when
    // strFile is empty) through a temporary file that is renamed over the target.
    // 0; -1 no name at all; -2 the temporary file cannot be created;
    // -3 writing or renaming failed (the old file is left as it was).
    int Save(const std::string& strFile);

    std::string GetIni(const std::string& strIni, const std::string& strDefault) const;
    std::string operator[](const std::string& strIni) const;
    // In memory only. 0, or -1 for an empty key.
    int SetIni(const std::string& strIni, const std::string& strValue);
    std::string GetFileName() const;

    // Warns about the key's written value: what is wrong and what is used instead,
    // as "CIniFile::CheckValue(<problem>, file: F, line: N, key: K, value: V, used: U)".
    void WarnValue(const std::string& strKey, const std::string& strProblem, const std::string& strUsed) const;
    // Tells at ERROR the key's value the program cannot run with, with the file
    // and line; the caller ends the program.
    void TellFatalValue(const std::string& strKey, const std::string& strProblem) const;
    // Warns about each key of the file that no reader asked for so far, and each line
    // without "=": both are ignored. Called once every component has read its keys.
    void WarnUnknownKeys() const;
    // The line (from 1) of the entry that holds the key's value; 0 when absent.
    int LineOf(const std::string& strKey) const;
    // The value written for the key; null when the key is absent. Notes nothing.
    const std::string* FindValue(const std::string& strKey) const;

private:
    // "file: F, line: N, key: K, value: V" of the key's entry.
    std::string Where(const std::string& strKey) const;

    std::map<std::string, std::string> m_mapIni;
    std::map<std::string, int> m_mapLine;                        // key -> line of its value
    std::vector<std::pair<int, std::string>> m_vecIgnoredLines;  // lines without '='
    std::string m_strFileName;                                   // last file loaded successfully
};

// Applies the line rules to one line: 0 with key and value set; -2 for an empty or comment
// line; -1 for a line without '='. On -1 and -2 both outputs are unchanged.
int ParseIniSingleConfig(std::string& strLeft, std::string& strRight, const std::string& strConfig);

}  // namespace tovr_lib

#endif  // TOVR_LIB_INI_FILE_H
