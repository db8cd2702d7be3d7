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

#include <map>
#include <string>

namespace tovr_lib {

class CIniFile {
public:
    CIniFile();

    // 0; -1 empty name; -2 the file cannot be opened (the held values stay).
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

private:
    std::map<std::string, std::string> m_mapIni;
    std::string m_strFileName;  // last file loaded successfully
};

// Applies the line rules to one line: 0 with key and value set; -2 for an empty or comment
// line; -1 for a line without '='. On -1 and -2 both outputs are unchanged.
int ParseIniSingleConfig(std::string& strLeft, std::string& strRight, const std::string& strConfig);

}  // namespace tovr_lib

#endif  // TOVR_LIB_INI_FILE_H
