#include "secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fake values in the formats the rules know; none is a real credential.
const std::string kAwsId = "AKIAIOSFODNN7EXAMPLE";
const std::string kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kGithub = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
const std::string kGithubPat = "github_pat_11ABCDEFG0123456789_abcdefghijKLMNOPQRSTUVwxyz0123456789ABCDEFGHIJKLMNOPQ";
const std::string kGitlab = "glpat-abcdefghij0123456789";
const std::string kSlack = "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx";
const std::string kGoogle = "AIzaSyA0123456789abcdefghijklmnopqrstuv";
const std::string kStripe = "sk_live_0123456789abcdefABCDEFGH";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kDiscord = "MTIzNDU2Nzg5MDEyMzQ1Njc4.GaBcDe.abcdefghijklmnopqrstuvwxyz0123456789AB";
const std::string kKeyBody = "MIIEowIBAAKCAQEA0123456789abcdefghijklmnopqrstuvwxyzABCDEF";

struct Caught {
    const char* rule;
    std::string command;
    std::string masked;  // the command as shown, the secret part as ****
};

void PrintTo(const Caught& c, std::ostream* out) { *out << c.command; }

class SecretsCaught : public testing::TestWithParam<Caught> {};

TEST_P(SecretsCaught, IsKeptOutAndShownWithTheSecretMasked) {
    const Caught& c = GetParam();
    SecretFilter filter;
    EXPECT_EQ(filter.verdict(c.command), Verdict::kSecret);
    EXPECT_EQ(filter.mask(c.command), c.masked);
    std::vector<SecretSpan> spans = filter.find(c.command);
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans[0].rule, c.rule);
    // What is shown holds no secret any more.
    EXPECT_EQ(filter.verdict(c.masked), Verdict::kKeep) << c.masked;
}

const std::vector<Caught> kCaught = {
        Caught{"aws-access-key-id", "aws configure set aws_access_key_id " + kAwsId,
               "aws configure set aws_access_key_id ****"},
        Caught{"aws-access-key-id", "export AWS_ACCESS_KEY_ID=" + kAwsId, "export AWS_ACCESS_KEY_ID=****"},
        Caught{"aws-secret-access-key", "AWS_SECRET_ACCESS_KEY=" + kAwsSecret + " aws s3 ls",
               "AWS_SECRET_ACCESS_KEY=**** aws s3 ls"},
        Caught{"aws-secret-access-key", "aws configure set aws_secret_access_key '" + kAwsSecret + "'",
               "aws configure set aws_secret_access_key '****'"},
        Caught{"google-api-key", "curl 'https://maps.googleapis.com/maps/api/geocode/json?key=" + kGoogle + "'",
               "curl 'https://maps.googleapis.com/maps/api/geocode/json?key=****'"},
        Caught{"azure-storage-key",
               "az storage blob list --connection-string 'DefaultEndpointsProtocol=https;AccountName=ada;AccountKey="
               "abcdEFGH0123456789+/abcdEFGH0123456789==;EndpointSuffix=core.windows.net'",
               "az storage blob list --connection-string 'DefaultEndpointsProtocol=https;AccountName=ada;AccountKey="
               "****;EndpointSuffix=core.windows.net'"},
        Caught{"url-signature",
               "curl 'https://ada.blob.core.windows.net/c/f.txt?sv=2022-11-02&sr=b&sig=AbCdEf0123456789%2BxYz%3D'",
               "curl 'https://ada.blob.core.windows.net/c/f.txt?sv=2022-11-02&sr=b&sig=****'"},
        Caught{"github-token", "git clone https://" + kGithub + "@github.com/ada/x.git",
               "git clone https://****@github.com/ada/x.git"},
        Caught{"github-token", "GH_TOKEN=" + kGithubPat + " gh pr list", "GH_TOKEN=**** gh pr list"},
        Caught{"gitlab-token", "curl -H 'PRIVATE-TOKEN: " + kGitlab + "' https://gitlab.com/api/v4/projects",
               "curl -H 'PRIVATE-TOKEN: ****' https://gitlab.com/api/v4/projects"},
        Caught{"slack-token", "slack-cli --token=" + kSlack, "slack-cli --token=****"},
        Caught{"slack-webhook",
               "curl -X POST -d '{\"text\":\"hi\"}' https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX",
               "curl -X POST -d '{\"text\":\"hi\"}' https://hooks.slack.com/services/****"},
        Caught{"discord-bot-token", "DISCORD=" + kDiscord + " node bot.js", "DISCORD=**** node bot.js"},
        Caught{"discord-webhook",
               "curl -d content=hi https://discord.com/api/webhooks/123456789012345678/abcdefghijklmnopqrstuvwxyz_0123456789",
               "curl -d content=hi https://discord.com/api/webhooks/123456789012345678/****"},
        Caught{"stripe-secret-key", "curl https://api.stripe.com/v1/charges -u " + kStripe + ":",
               "curl https://api.stripe.com/v1/charges -u ****:"},
        Caught{"stripe-secret-key", "stripe listen --api-key sk_test_4eC39HqLyjWDarjtT1zdp7dc",
               "stripe listen --api-key ****"},
        Caught{"private-key",
               "printf '-----BEGIN RSA PRIVATE KEY-----\\n" + kKeyBody + "\\n-----END RSA PRIVATE KEY-----\\n' > id_rsa",
               "printf '-----BEGIN RSA PRIVATE KEY-----****-----END RSA PRIVATE KEY-----\\n' > id_rsa"},
        Caught{"private-key", "cat > key.pem <<EOF\n-----BEGIN PRIVATE KEY-----\n" + kKeyBody + "\n",
               "cat > key.pem <<EOF\n-----BEGIN PRIVATE KEY-----****"},
        Caught{"jwt", "curl -H 'Authorization: Bearer " + kJwt + "' https://api.example.com/me",
               "curl -H 'Authorization: Bearer ****' https://api.example.com/me"},
        Caught{"authorization-header", "curl -H \"Authorization: token 9f8e7d6c5b4a39281706\" https://example.com",
               "curl -H \"Authorization: token ****\" https://example.com"},
        Caught{"api-key-header", "curl -H 'X-Api-Key: a1b2c3d4e5f6g7h8' https://example.com",
               "curl -H 'X-Api-Key: ****' https://example.com"},
        Caught{"password-option", "psql-tool --password=hunter2 --host db", "psql-tool --password=**** --host db"},
        Caught{"password-option", "wget --user=ada --password 'c0rrect horse' https://example.com/f",
               "wget --user=ada --password '****' https://example.com/f"},
        Caught{"password-option", "mysql --password=hunter2 shop", "mysql --password=**** shop"},
        Caught{"password-option", "gpg --batch --passphrase s3cr3t -d f.gpg", "gpg --batch --passphrase **** -d f.gpg"},
        Caught{"token-option", "vault login -token=s.AbCdEf0123456789", "vault login -token=****"},
        Caught{"token-option", "cli --access-key 0123abcd4567efgh", "cli --access-key ****"},
        Caught{"password-variable", "PGPASSWORD=hunter2 psql -h db shop", "PGPASSWORD=**** psql -h db shop"},
        Caught{"password-variable", "PASSWORD=hunter2 ./deploy.sh", "PASSWORD=**** ./deploy.sh"},
        Caught{"password-variable", "docker run -e POSTGRES_PASSWORD=\"hunter2\" postgres",
               "docker run -e POSTGRES_PASSWORD=\"****\" postgres"},
        Caught{"password-variable", "MYSQL_PWD=hunter2 mysql shop", "MYSQL_PWD=**** mysql shop"},
        Caught{"password-variable", "java -Dspring.datasource.password=hunter2 -jar app.jar",
               "java -Dspring.datasource.password=**** -jar app.jar"},
        Caught{"password-variable", "curl 'https://example.com/login?user=ada&password=hunter2'",
               "curl 'https://example.com/login?user=ada&password=****'"},
        Caught{"token-variable", "NPM_TOKEN=npm_abcdefgh1234 npm publish", "NPM_TOKEN=**** npm publish"},
        Caught{"token-variable", "export OPENAI_API_KEY=sk-abcdef0123456789", "export OPENAI_API_KEY=****"},
        Caught{"token-variable", "npm config set //registry.npmjs.org/:_authToken=npm_abcdef123456",
               "npm config set //registry.npmjs.org/:_authToken=****"},
        Caught{"password-variable", "helm install db bitnami/postgresql --set auth.password=hunter2",
               "helm install db bitnami/postgresql --set auth.password=****"},
        Caught{"password-variable", "terraform apply -var 'db_password=hunter2'", "terraform apply -var 'db_password=****'"},
        Caught{"password-variable", "kubectl create secret generic db --from-literal=password=hunter2",
               "kubectl create secret generic db --from-literal=password=****"},
        Caught{"url-password", "psql postgresql://ada:hunter2@db.example.com/shop",
               "psql postgresql://ada:****@db.example.com/shop"},
        Caught{"url-password", "git clone https://ada:p%40ss@git.example.com/x.git",
               "git clone https://ada:****@git.example.com/x.git"},
        Caught{"url-password", "redis-cli -u redis://:hunter2@localhost:6379", "redis-cli -u redis://:****@localhost:6379"},
        Caught{"mysql-password", "mysql -u root -phunter2 shop", "mysql -u root -p**** shop"},
        Caught{"mysql-password", "mysqldump -uroot -p'hunter 2' shop | gzip > shop.sql.gz",
               "mysqldump -uroot -p'****' shop | gzip > shop.sql.gz"},
        Caught{"mysql-password", "ssh db /usr/bin/mariadb -h localhost -phunter2", "ssh db /usr/bin/mariadb -h localhost -p****"},
        Caught{"redis-password", "redis-cli -h cache -a hunter2 ping", "redis-cli -h cache -a **** ping"},
        Caught{"sshpass-password", "sshpass -p 'hunter2' ssh ada@host", "sshpass -p '****' ssh ada@host"},
        Caught{"sshpass-password", "sshpass -v -phunter2 scp f host:", "sshpass -v -p**** scp f host:"},
        Caught{"login-password", "docker login -u ada -p hunter2 registry.example.com",
               "docker login -u ada -p **** registry.example.com"},
        Caught{"login-password", "helm registry login ghcr.io -u ada -p hunter2",
               "helm registry login ghcr.io -u ada -p ****"},
        Caught{"curl-user", "curl -u ada:hunter2 https://example.com/api", "curl -u ada:**** https://example.com/api"},
        Caught{"curl-user", "curl --user \"ada:hunter2\" https://example.com/api",
               "curl --user \"ada:****\" https://example.com/api"},
        Caught{"openssl-password", "openssl pkcs12 -export -in c.pem -passout pass:hunter2 -out c.p12",
               "openssl pkcs12 -export -in c.pem -passout pass:**** -out c.p12"},
        Caught{"keytool-password", "keytool -list -keystore ks.jks -storepass hunter2",
               "keytool -list -keystore ks.jks -storepass ****"},
        // As the shell reads the words: quotes removed, continued lines joined.
        Caught{"mysql-password", "mysql \"-phunter2\" shop", "mysql \"-p****\" shop"},
        Caught{"openssl-password", "openssl enc -d -in f.enc -passin pass:\"hunter2\"",
               "openssl enc -d -in f.enc -passin pass:\"****\""},
        Caught{"mysql-password", "mysql -u root \\\n    -phunter2 shop", "mysql -u root \\\n    -p**** shop"},
        Caught{"redis-password", "redis-cli -h cache \\\n  -a hunter2 ping", "redis-cli -h cache \\\n  -a **** ping"},
        Caught{"password-variable", "PGPASS'WORD'=hunter2 psql", "PGPASS'WORD'=**** psql"},
        Caught{"curl-user", "curl -u ada:'hun'\"ter2\" https://example.com", "curl -u ada:'****\" https://example.com"},
        Caught{"zip-password", "zip -r -P hunter2 out.zip dir/", "zip -r -P **** out.zip dir/"},
        Caught{"zip-password", "unzip -Phunter2 out.zip", "unzip -P**** out.zip"},
        Caught{"7z-password", "7z a -phunter2 -mhe=on out.7z dir", "7z a -p**** -mhe=on out.7z dir"},
        Caught{"7z-password", "7z x -pX a.7z", "7z x -p**** a.7z"},
        Caught{"7z-password", "7z a \"-pcorrect horse\" x.7z d", "7z a \"-p****\" x.7z d"},
        Caught{"smb-user", "smbclient //nas/share -U ada%hunter2", "smbclient //nas/share -U ada%****"},
        Caught{"smb-user", "smbclient //nas/share --user='ada%hunter2'", "smbclient //nas/share --user='ada%****'"},
        Caught{"lftp-user", "lftp -u ada,hunter2 sftp://host", "lftp -u ada,**** sftp://host"},
        Caught{"ssh-keygen-passphrase", "ssh-keygen -t ed25519 -N 'c0rrect horse' -f k",
               "ssh-keygen -t ed25519 -N '****' -f k"},
        Caught{"ssh-keygen-passphrase", "ssh-keygen -p -P old1 -N new2 -f k", "ssh-keygen -p -P **** -N **** -f k"},
        Caught{"mongo-password", "mongosh -u ada -p hunter2 mongodb://db/shop", "mongosh -u ada -p **** mongodb://db/shop"},
        Caught{"mongo-password", "mongo -u ada -p\"hunter2\" shop", "mongo -u ada -p\"****\" shop"},
        Caught{"login-password", "az login -u ada@example.com -p hunter2", "az login -u ada@example.com -p ****"},
        Caught{"htpasswd-password", "htpasswd -b .htpasswd ada hunter2", "htpasswd -b .htpasswd ada ****"},
        Caught{"htpasswd-password", "htpasswd -nbB ada 'hunter 2' > h", "htpasswd -nbB ada '****' > h"},
        Caught{"vault-token", "export VAULT_TOKEN=s.AbCdEf0123456789GhIjKlMn", "export VAULT_TOKEN=****"},
        Caught{"vault-token", "vault kv get -address=https://v:8200 -header=X hvs.CAESIAbCdEf0123456789GhIjKlMnOpQrSt secret/x",
               "vault kv get -address=https://v:8200 -header=X **** secret/x"},
        // Two secrets: both masked.
        Caught{"password-variable", "PGPASSWORD=hunter2 psql postgresql://ada:tiger@db/shop",
               "PGPASSWORD=**** psql postgresql://ada:****@db/shop"}};

INSTANTIATE_TEST_SUITE_P(Table, SecretsCaught, testing::ValuesIn(kCaught));

struct NearMiss {
    const char* why;
    std::string command;
};

void PrintTo(const NearMiss& c, std::ostream* out) { *out << c.command; }

class SecretsNearMiss : public testing::TestWithParam<NearMiss> {};

TEST_P(SecretsNearMiss, IsStored) {
    SecretFilter filter;
    const NearMiss& c = GetParam();
    EXPECT_EQ(filter.verdict(c.command), Verdict::kKeep) << c.why;
    EXPECT_EQ(filter.mask(c.command), c.command);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretsNearMiss,
    testing::Values(
        NearMiss{"an option that names a file", "git log --password-file=~/.pw"},
        NearMiss{"a flag that reads standard input", "docker login -u ada --password-stdin ghcr.io"},
        NearMiss{"a flag without a value", "psql --no-password shop"},
        NearMiss{"a prompt for the password", "mysql -u root -p shop"},
        NearMiss{"mysql's --password before the database prompts", "mysql --password shop"},
        NearMiss{"a variable's value is the shell's", "PGPASSWORD=$PGPASS psql shop"},
        NearMiss{"a command substitution", "export GITHUB_TOKEN=$(gh auth token)"},
        NearMiss{"in double quotes still the shell's", "mysql -uroot -p\"$MYSQL_ROOT_PASSWORD\" shop"},
        NearMiss{"a URL password from a variable", "git clone https://ada:${TOKEN}@git.example.com/x.git"},
        NearMiss{"the directory variable", "PWD=/tmp make"},
        NearMiss{"too short for a key id", "ls AKIA"},
        NearMiss{"a word that starts like a key id", "grep -r ASIAN_FOOD ."},
        NearMiss{"a Stripe publishable key", "echo pk_live_0123456789abcdefABCDEFGH"},
        NearMiss{"a test named like a Stripe key", "pytest -k sk_test_refund_flow"},
        NearMiss{"a branch named like a token", "git checkout ghp_fix-login"},
        NearMiss{"the marker without a key", "grep -rl -- '-----BEGIN RSA PRIVATE KEY-----' ~/.ssh"},
        NearMiss{"the key's name without dashes", "grep 'BEGIN OPENSSH PRIVATE KEY' id_ed25519"},
        NearMiss{"a header from a variable", "curl -H \"Authorization: Bearer $TOKEN\" https://example.com"},
        NearMiss{"a placeholder token", "curl -H 'Authorization: Bearer YOUR_TOKEN_HERE' https://example.com"},
        NearMiss{"ssh's user@host", "ssh ada@db.example.com -p 2222"},
        NearMiss{"scp's host:path", "scp f.txt ada@host:/tmp/"},
        NearMiss{"a URL with a port and no password", "curl http://localhost:8080/health"},
        NearMiss{"an ssh port after sshpass -f", "sshpass -f ~/.pw ssh -p 2222 ada@host"},
        NearMiss{"docker's user:group", "docker run -u 1000:1000 alpine id"},
        NearMiss{"a git upstream", "git push -u origin main:main"},
        NearMiss{"a switch, not a password", "SKIP_PASS=1 make"},
        NearMiss{"a number, not a token", "llm --max-token 4096 prompt"},
        NearMiss{"a token count in a variable", "export MAX_TOKEN=4096"},
        NearMiss{"unset names no value", "unset AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN"},
        NearMiss{"reading the variable", "echo $AWS_SECRET_ACCESS_KEY | wc -c"},
        NearMiss{"a secret file option", "docker build --secret id=npm,src=$HOME/.npmrc ."},
        NearMiss{"a key file option", "aws --secret-key-file ~/.k s3 ls"},
        NearMiss{"the login command's own flag", "login -f ada"},
        NearMiss{"a pass(1) entry", "pass show db/shop"},
        NearMiss{"already masked", "PGPASSWORD=**** psql shop"},
        NearMiss{"a search for the name", "grep -rn \"password=\" src/ | grep -v test"},
        NearMiss{"a search for the name in single quotes", "grep -rn 'PASSWORD=' .env.example"},
        NearMiss{"reading a secret's field", "kubectl get secret db -o jsonpath='{.data.password}' | base64 -d"},
        NearMiss{"reading a password into a variable", "read -s PASSWORD"},
        NearMiss{"printing a variable", "echo $PASSWORD"},
        NearMiss{"a passphrase file", "gpg --passphrase-file ~/.pp -d x.gpg"},
        NearMiss{"a token from the password store", "gh api --token \"$(pass show gh)\" user"},
        NearMiss{"a port mapping", "docker run -p 8080:80 nginx"},
        NearMiss{"zip's own flags", "zip -r out.zip dir/ -x '*.o'"},
        NearMiss{"zip asks for the password", "zip -e out.zip f.txt"},
        NearMiss{"7z's -p alone prompts", "7z x -p a.7z"},
        NearMiss{"7z's output directory", "7z x a.7z -o/tmp/out"},
        NearMiss{"smbclient asks for the password", "smbclient //nas/share -U ada"},
        NearMiss{"a percent in a printf", "printf '%s\\n' -U ada%x"},
        NearMiss{"lftp asks for the password", "lftp -u ada sftp://host"},
        NearMiss{"an empty passphrase", "ssh-keygen -t ed25519 -N '' -f k"},
        NearMiss{"an empty passphrase in double quotes", "ssh-keygen -q -N \"\" -t rsa -f k"},
        NearMiss{"ssh-keygen's other flags", "ssh-keygen -l -f k.pub"},
        NearMiss{"mongosh asks for the password", "mongosh -u ada -p"},
        NearMiss{"mongodump's port", "mongodump --port 27017 -d shop"},
        NearMiss{"az login with a certificate", "az login --service-principal -u id -p ~/sp.pem --tenant t"},
        NearMiss{"htpasswd asks for the password", "htpasswd -c .htpasswd ada"},
        NearMiss{"htpasswd -b without its password", "htpasswd -b .htpasswd ada"},
        NearMiss{"a vertical tab between htpasswd's words", "htpasswd \v-b f"},
        NearMiss{"s. in a file name", "mv s.AbCdEf0123456789GhIjKlMn.bak old/"},
        NearMiss{"s. before a word", "vim notes.abcdefghijklmnopqrstuvwxyz"},
        NearMiss{"a docker empty password", "docker login -u ada -p \"\" registry.example.com"},
        NearMiss{"a quoted search for the name", "grep -rn \"password=\"'' src/"},
        NearMiss{"a continued line with a prompt", "mysql -u root \\\n-p shop"},
        NearMiss{"an ordinary command", "git status"},
        NearMiss{"a file name with dots", "tar xzf linux-6.1.12.tar.gz"}));

TEST(Secrets, UserPatternsAddSecretsAndTheIgnoreListKeepsCommandsOut) {
    SecretFilter filter({"corp-[0-9a-f]{12}"}, {"^ls( |$)", "^cd( |$)"});
    EXPECT_EQ(filter.verdict("deploy --key corp-0123456789ab now"), Verdict::kSecret);
    EXPECT_EQ(filter.mask("deploy --key corp-0123456789ab now"), "deploy --key **** now");
    std::vector<SecretSpan> spans = filter.find("x corp-0123456789ab");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].rule, "secret_patterns entry 1");
    EXPECT_EQ(filter.verdict("ls"), Verdict::kIgnored);
    EXPECT_EQ(filter.verdict("ls -la"), Verdict::kIgnored);
    EXPECT_EQ(filter.verdict("lsblk"), Verdict::kKeep);
    // The ignore list wins over a secret: the command is kept out either way.
    EXPECT_EQ(filter.verdict("cd /srv && PGPASSWORD=x psql"), Verdict::kIgnored);
    // The built-in rules hold beside the user's.
    EXPECT_EQ(filter.verdict("PGPASSWORD=hunter2 psql"), Verdict::kSecret);
}

TEST(Secrets, AnInvalidUserPatternIsSkippedAndTheOthersHold) {
    SecretFilter filter({"(unclosed", "tiger[0-9]+"}, {"[z-a]", "^ls$"});
    EXPECT_EQ(filter.verdict("echo tiger42"), Verdict::kSecret);
    EXPECT_EQ(filter.verdict("ls"), Verdict::kIgnored);
    EXPECT_EQ(filter.verdict("echo (unclosed"), Verdict::kKeep);
    EXPECT_NE(secret_pattern_error("(unclosed"), "");
    EXPECT_EQ(secret_pattern_error("^git (push|pull)$"), "");
    // The message is the library's, never the pattern.
    EXPECT_EQ(secret_pattern_error("hunter2(").find("hunter2"), std::string::npos);
}

TEST(Secrets, EveryMatchOfARuleIsFoundAndOverlapsAreJoined) {
    SecretFilter filter({"hunter[0-9]"});
    std::string command = "a " + kGithub + " b " + kGithub + " PASSWORD=hunter2";
    EXPECT_EQ(filter.mask(command), "a **** b **** PASSWORD=****");
    // One secret found by two rules is one span.
    EXPECT_EQ(filter.find("PGPASSWORD=hunter2").size(), 1u);
}

TEST(Secrets, ASecretOnALaterLineOfAMultiLineCommandIsFound) {
    SecretFilter filter;
    EXPECT_EQ(filter.mask("cd /srv\nmysql -uroot -phunter2 shop\necho done"),
              "cd /srv\nmysql -uroot -p**** shop\necho done");
}

TEST(Secrets, EveryBuiltInRuleHasACaseThatItCatches) {
    // A rule whose expression does not compile finds nothing; its case would fail.
    for (const SecretRuleInfo& info : secret_rules()) {
        bool covered = false;
        for (const Caught& c : kCaught) covered |= info.name == std::string(c.rule);
        EXPECT_TRUE(covered) << info.name;
    }
}

}  // namespace
