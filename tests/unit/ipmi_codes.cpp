// The protocol numbers of the installed header, checked where they come
// from: programs compiled against it send them and read dumps by them, so a
// renumbered code fails the build here rather than at a BMC. Values of the
// IPMI v2.0 tables (network functions, App commands, completion codes), and
// of the controller maker's OEM command set.
#include "qelIpmiDefs.h"

namespace {

using namespace qelIpmi;

// Network functions: the request numbers (even); a response is one higher.
static_assert(ipmi_netfn_req_chassis == 0x00, "Chassis");
static_assert(ipmi_netfn_req_bridge == 0x02, "Bridge");
static_assert(ipmi_netfn_req_sensor_event == 0x04, "Sensor/Event");
static_assert(ipmi_netfn_req_app == 0x06, "App");
static_assert(ipmi_netfn_req_firmware == 0x08, "Firmware");
static_assert(ipmi_netfn_req_storage == 0x0A, "Storage");
static_assert(ipmi_netfn_req_transport == 0x0C, "Transport");
static_assert(ipmi_netfn_req_group == 0x2C, "Group Extension");
static_assert(ipmi_netfn_req_oem == 0x2E, "OEM/Group");
static_assert(ipmi_netfn_req_oem_1 == 0x30, "controller-specific OEM, first");
static_assert(ipmi_netfn_req_oem_2 == 0x34, "controller-specific OEM");
static_assert(ipmi_netfn_req_undefined == 0xFF, "no network function: beyond 6 bits");

// App network function commands.
static_assert(ipmi_cmd_get_device_id == 0x01, "Get Device ID");
static_assert(ipmi_cmd_get_self_test_results == 0x04, "Get Self Test Results");
static_assert(ipmi_cmd_get_acpi_power_state == 0x07, "Get ACPI Power State");
static_assert(ipmi_cmd_get_device_guid == 0x08, "Get Device GUID");
static_assert(ipmi_cmd_get_command_support == 0x0A, "Get Command Support");
static_assert(ipmi_cmd_set_bmc_global_enables == 0x2E, "Set BMC Global Enables");
static_assert(ipmi_cmd_get_bmc_global_enables == 0x2F, "Get BMC Global Enables");
static_assert(ipmi_cmd_get_channel_info == 0x42, "Get Channel Info");

// Completion codes.
static_assert(ipmi_cc_normally_cc == 0x00, "Command Completed Normally");
static_assert(ipmi_cc_device_specific == 0x01, "first device-specific (OEM) code");
static_assert(ipmi_cc_cmd_specific == 0x80, "first command-specific code");
static_assert(ipmi_cc_node_busy == 0xC0, "Node Busy");
static_assert(ipmi_cc_invalid_cmd == 0xC1, "Invalid Command");
static_assert(ipmi_cc_inv_cmd_for_LUN == 0xC2, "Command invalid for given LUN");
static_assert(ipmi_cc_timeout == 0xC3, "Timeout while processing command");
static_assert(ipmi_cc_out_of_space == 0xC4, "Out of space");
static_assert(ipmi_cc_res_cancelled == 0xC5, "Reservation Canceled or Invalid Reservation ID");
static_assert(ipmi_cc_req_data_trunc == 0xC6, "Request data truncated");
static_assert(ipmi_cc_req_data_len_inv == 0xC7, "Request data length invalid");
static_assert(ipmi_cc_req_data_field_len_exc == 0xC8, "Request data field length limit exceeded");
static_assert(ipmi_cc_param_out_of_range == 0xC9, "Parameter out of range");
static_assert(ipmi_cc_no_number_of_ret_data_bytes == 0xCA,
              "Cannot return number of requested data bytes");
static_assert(ipmi_cc_no_sensor_data_or_record == 0xCB,
              "Requested Sensor, data, or record not present");
static_assert(ipmi_cc_inv_req_data_field == 0xCC, "Invalid data field in Request");
static_assert(ipmi_cc_illegal_cmd_for_sensor_or_rec == 0xCD,
              "Command illegal for specified sensor or record type");
static_assert(ipmi_cc_no_cmd_response == 0xCE, "Command response could not be provided");
static_assert(ipmi_cc_no_execute_dupl_req == 0xCF, "Cannot execute duplicated request");
static_assert(ipmi_cc_no_response_SDR_update == 0xD0, "SDR Repository in update mode");
static_assert(ipmi_cc_no_response_firmware_update == 0xD1, "device in firmware update mode");
static_assert(ipmi_cc_no_response_BMC_initialization == 0xD2, "BMC initialization in progress");
static_assert(ipmi_cc_destination_unavailable == 0xD3, "Destination unavailable");
static_assert(ipmi_cc_insufficient_priv_or_security == 0xD4,
              "insufficient privilege level or other security-based restriction");
static_assert(ipmi_cc_cmd_or_param_not_supported == 0xD5,
              "command, or request parameter, not supported in present state");
static_assert(ipmi_cc_param_illegal == 0xD6, "parameter is illegal because of a sub-function");
static_assert(ipmi_cc_unspecific_error == 0xFF, "Unspecified error");

// The maker's OEM commands and the specifier byte that follows the
// enterprise number in their requests.
static_assert(ipmi_oemcmd_get_slot_number == 0x18, "get slot number");
static_assert(ipmi_oemcmd_group_bmc == 0xF5, "BMC group command");
static_assert(cmd_spec_space_status == 0x00, "space status");
static_assert(cmd_spec_space_read == 0x01, "space read");
static_assert(cmd_spec_space_write == 0x02, "space write");
static_assert(cmd_spec_space_update == 0x03, "space update");
static_assert(cmd_spec_space_nvram_backup_status == 0x04, "NVRAM backup status");
static_assert(cmd_spec_get_eeprom_version_info == 0x12, "EEPROM version info");
static_assert(cmd_spec_get_cpuinfo == 0x15, "CPU info");
static_assert(cmd_spec_get_memory_info == 0x18, "memory info");
static_assert(cmd_spec_memory_module_status == 0x48, "memory module status");
static_assert(cmd_spec_memory_module_configuration == 0x49, "memory module configuration");

// IANA private enterprise numbers, as the Get Device ID answer carries them.
static_assert(iana_vardo == 10368 && iana_intel == 343 && iana_dell == 674 && iana_hp == 11,
              "enterprise numbers");

}  // namespace
