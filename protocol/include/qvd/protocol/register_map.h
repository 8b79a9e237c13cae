// The register map, result codes and named constants, loaded from the data
// file that both the library and the emulated device are built with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvd::proto {

// Data type numbers as the C API passes them.
enum DataType : int {
  kUInt16 = 0,
  kUInt32 = 1,
  kInt32 = 2,
  kFloat32 = 3,
  kString = 98,
  kByte = 99,
};

// 16-bit registers one value of the type occupies (a string is 50 bytes);
// 0 for kByte (two byte values share a register) and unknown types.
int RegistersPerValue(int type);
bool IsKnownType(int type);

enum Access : uint8_t { kReadable = 1, kWritable = 2 };

// Model bits for Register::models.
enum ModelBit : uint32_t { kModelN2 = 1, kModelN6 = 2, kModelN6Net = 4, kAllModels = 7 };

struct Register {
  std::string name;
  int address = 0;
  int type = kUInt16;
  int count = 1;  // 16-bit registers it spans
  uint8_t access = kReadable;
  bool buffer = false;      // every transfer of this address moves the next data of a stream
  bool persistent = false;  // a power-up setting kept across restarts
  bool secret = false;      // a password: its value is never shown
  bool credential = false;  // a token that admits its holder: never shown either
  bool alias = false;       // a second name for a register listed under another name
  double min = 0, max = 0;  // bounds, when has_range
  bool has_range = false;
  double factory = 0;        // factory default
  std::string factory_text;  // factory default of a string register
  uint32_t models = kAllModels;
  std::string family;  // "AIN#_RANGE" for indexed registers, else the name
  int index = -1;      // index within the family, -1 if none
  std::string owner;   // the device model that implements it
};

struct ErrorInfo {
  int code = 0;
  std::string name;
  std::string text;
  int exception = -1;  // the standard Modbus exception this code stands for, -1 if none
  int sent_as = -1;    // the exception the device sends for it (its detail names the code)
};

class RegisterMap {
 public:
  // The map embedded at build time; parsed on first use.
  static const RegisterMap& Builtin();
  // Strict: unknown keys, bad types and overlapping registers are errors.
  static std::unique_ptr<RegisterMap> FromJson(std::string_view text, std::string* error);
  // A regular file of at most kMaxFileBytes.
  static std::unique_ptr<RegisterMap> FromFile(const std::string& path, std::string* error);
  static constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

  const Register* Find(std::string_view name) const;
  // The register that starts at this address (its primary name, never an alias).
  const Register* AtAddress(int address) const;
  // The register whose span covers the address, or null.
  const Register* Covering(int address) const;
  const std::vector<Register>& All() const { return registers_; }

  const ErrorInfo* Error(int code) const;
  const ErrorInfo* ErrorNamed(std::string_view name) const;
  const ErrorInfo* ErrorForException(int exception) const;
  const std::vector<ErrorInfo>& Errors() const { return errors_; }

  std::optional<double> ConstantValue(std::string_view scope, std::string_view name) const;
  const std::string* ConstantName(std::string_view scope, double value) const;

 private:
  struct Constant {
    std::string name;
    double value;
  };
  std::vector<Register> registers_;
  // Keys view the names in registers_, so a lookup builds no string.
  std::unordered_map<std::string_view, size_t> by_name_;
  std::unordered_map<int, size_t> by_address_;  // start address -> primary register
  std::vector<int> covering_;                   // sorted start addresses of primaries
  std::vector<ErrorInfo> errors_;
  std::unordered_map<int, size_t> error_by_code_;
  std::unordered_map<std::string_view, size_t> error_by_name_;
  std::unordered_map<int, size_t> error_by_exception_;
  std::unordered_map<std::string, std::vector<Constant>> constants_;

  friend class MapLoader;
};

}  // namespace qvd::proto
