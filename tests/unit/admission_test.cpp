/*
 * Checks which verdict Admission gives to ordinary commands, blank and oversized texts, secrets,
 * ignored commands and sync keys in many spellings. The helpers rewrite the text of a key: some
 * spellings must still be taken for the key, while a mistyped one must not. The first test
 * confirms this with sync_key_parse before it runs its table through an Admission that has
 * patterns of its own; the second uses one without patterns and a command of the largest size.
 * Keys are generated as the tests run, so no case may rely on particular symbols in them.
 */
#include "admission/admission.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "sync/sync_seal.h"

namespace {

std::string without_dashes(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '-') out += c;
    }
    return out;
}

// Only the separators change and the length stays, so a space, tab or line feed stands exactly
// where each dash was.
std::string with(const std::string& text, char dash) {
    std::string out = text;
    for (char& c : out) {
        if (c == '-') c = dash;
    }
    return out;
}

std::string upper(std::string text) {
    // toupper is defined only for unsigned char values and EOF, hence the cast before the call.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The text with 0 written as o and 1 as l or I, as a person may copy it.
std::string misread(std::string text) {
    bool capital = false;
    for (char& c : text) {
        if (c == '0') c = 'o';
        // The flag flips at each 1, so the first becomes I, the second l, the third I: a key with
        // two or more of them tries both spellings.
        if (c == '1') c = (capital = !capital) ? 'I' : 'l';
    }
    return text;
}

// The text with its symbol at `at` (not a dash) turned into another one.
std::string mistyped(std::string text, size_t at) {
    // On a dash the next position is taken, since changing a separator would leave the symbols as
    // they were.
    if (text[at] == '-') at++;
    // Writing a fixed letter could leave the text unchanged when it already stood there; choosing
    // between two makes every call a real change.
    text[at] = text[at] == 'a' ? 'b' : 'a';
    return text;
}

struct Case {
    // Printed when a row fails, since the command itself may be very long or differ from run to
    // run.
    const char* what;
    std::string command;
    AdmitVerdict verdict;
};

TEST(Admission, EachKindOfTextGetsItsVerdict) {
    std::string key = sync_key_text(sync_key_generate());
    // 58 symbols and 11 dashes. The rows that cut or change the key at a fixed position count on
    // this layout.
    ASSERT_EQ(key.size(), 58u + 11u);
    std::string other = sync_key_text(sync_key_generate());
    std::string err;
    // Every form below that is kept out as a key is one `sync key --set` takes.
    for (const std::string& form : {without_dashes(key), with(key, ' '), upper(key), misread(key)}) {
        EXPECT_TRUE(sync_key_parse(form, &err)) << form << ": " << err;
    }
    // Makes sure that the changed symbol really spoils the key, as the mistyped row in the table
    // expects it to be admitted.
    ASSERT_FALSE(sync_key_parse(mistyped(key, 30), &err));
    const std::vector<Case> cases = {
        {"an ordinary command", "git status", AdmitVerdict::kAdmit},
        {"nothing", "", AdmitVerdict::kBlank},
        {"blanks", " \t", AdmitVerdict::kBlank},
        {"blank lines", "\n \r\n\v\f", AdmitVerdict::kBlank},
        {"the key alone", key, AdmitVerdict::kSyncKey},
        {"the key piped in", "echo " + key + " | tarvik sync key --set", AdmitVerdict::kSyncKey},
        {"the key without dashes", "echo " + without_dashes(key), AdmitVerdict::kSyncKey},
        {"the key with spaces", "printf '" + with(key, ' ') + "'", AdmitVerdict::kSyncKey},
        {"the key on lines of its own", "cat <<EOF\n" + with(key, '\n') + "\nEOF", AdmitVerdict::kSyncKey},
        {"the key with tabs", "x\t" + with(key, '\t'), AdmitVerdict::kSyncKey},
        {"the key in upper case", "echo " + upper(key), AdmitVerdict::kSyncKey},
        {"the key with o, l and I", "echo " + misread(key), AdmitVerdict::kSyncKey},
        {"the key run into other symbols", "abc" + without_dashes(key) + "def", AdmitVerdict::kSyncKey},
        {"another machine's key", "k=" + other + ";", AdmitVerdict::kSyncKey},
        {"the key after a long run of symbols", std::string(500, 'a') + without_dashes(key), AdmitVerdict::kSyncKey},
        // Long base32 texts that fail the checksum are no key.
        {"a key mistyped", "echo " + mistyped(key, 30), AdmitVerdict::kAdmit},
        {"a key mistyped in its first symbol", mistyped(key, 0), AdmitVerdict::kAdmit},
        // After a quote: "echo" ends in o, which reads as the 0 a key may start with.
        {"a key a symbol short", "echo '" + key.substr(1), AdmitVerdict::kAdmit},
        {"a key cut by a letter no key has", key.substr(0, 30) + "u" + key.substr(31), AdmitVerdict::kAdmit},
        {"a long base32 text", "echo " + std::string(58, 'a'), AdmitVerdict::kAdmit},
        {"a digest", "sha256sum -c <<< '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08  x'",
         AdmitVerdict::kAdmit},
        {"a built-in secret", "PGPASSWORD=hunter2 psql -h db", AdmitVerdict::kSecret},
        {"a secret_patterns match", "deploy --key corp-0123456789ab", AdmitVerdict::kSecret},
        {"an ignore match", "ls -la /srv", AdmitVerdict::kIgnored},
        {"an ignore match that holds a secret", "ls PGPASSWORD=x", AdmitVerdict::kIgnored},
        {"the longest command", std::string(kMostCommandBytes, 'x'), AdmitVerdict::kAdmit},
        {"a byte too long", std::string(kMostCommandBytes + 1, 'x'), AdmitVerdict::kTooLong},
        {"too long and blank", std::string(kMostCommandBytes + 1, ' '), AdmitVerdict::kTooLong},
    };
    // The first pattern matches "corp-0123456789ab", with its twelve hex digits, and the second
    // matches "ls" alone or before a space. "ls PGPASSWORD=x" fits both the ignore pattern and a
    // secret rule, so its row fixes the order: ignoring wins. In the same way the long run of
    // spaces shows that length is judged before blankness.
    Admission admission({"corp-[0-9a-f]{12}"}, {"^ls( |$)"});
    for (const Case& c : cases) {
        EXPECT_EQ(admission.verdict(c.command), c.verdict) << c.what;
        // admits() has to agree with verdict() on every row: true for kAdmit and false for each
        // reason to keep a command out, being ignored included.
        EXPECT_EQ(admission.admits(c.command), c.verdict == AdmitVerdict::kAdmit) << c.what;
    }
}

TEST(Admission, TheBuiltInRulesHoldWithoutTheUsersAndAKeyIsFoundInAnyLongText) {
    Admission admission;
    EXPECT_EQ(admission.verdict("ls -la"), AdmitVerdict::kAdmit);
    // The same command is a secret in the test above; here it passes, because only the user's
    // pattern caught it.
    EXPECT_EQ(admission.verdict("deploy --key corp-0123456789ab"), AdmitVerdict::kAdmit);
    EXPECT_EQ(admission.verdict("PGPASSWORD=hunter2 psql"), AdmitVerdict::kSecret);
    std::string key = without_dashes(sync_key_text(sync_key_generate()));
    // Within a command of the largest size, at its end, after letters that are symbols.
    std::string command(kMostCommandBytes - key.size(), 'b');
    // Filler and key together are exactly kMostCommandBytes long, so kTooLong does not apply. The
    // filler runs straight into the key, which has to be found at the very end of one unbroken run
    // of symbols.
    EXPECT_EQ(admission.verdict(command + key), AdmitVerdict::kSyncKey);
    // The length is the same and one symbol differs, so the change of verdict comes from that
    // symbol alone.
    EXPECT_EQ(admission.verdict(command + mistyped(key, 10)), AdmitVerdict::kAdmit);
}

}  // namespace
