// IPMI protocol codes used to name requests and answers, and the payload
// records exchanged with the BMC. Values are the wire values; do not renumber.
// Threads: only enumerations and plain records, nothing shared.
#ifndef QEL_IPMI_DEFS_H
#define QEL_IPMI_DEFS_H

namespace qelIpmi {

// Request network functions (the matching response netfn is one higher).
enum IPMI_NetfnCodes {
    ipmi_netfn_req_chassis = 0x00,
    ipmi_netfn_req_bridge = 0x02,
    ipmi_netfn_req_sensor_event = 0x04,
    ipmi_netfn_req_app = 0x06,
    ipmi_netfn_req_firmware = 0x08,
    ipmi_netfn_req_storage = 0x0A,
    ipmi_netfn_req_transport = 0x0C,
    ipmi_netfn_req_group = 0x2C,
    ipmi_netfn_req_oem = 0x2E,
    ipmi_netfn_req_oem_1 = 0x30,
    ipmi_netfn_req_oem_2 = 0x34,
    ipmi_netfn_req_undefined = 0xFF
};

// Application network function commands.
enum IPMI_GlobalCmds {
    ipmi_cmd_get_device_id = 0x01,
    ipmi_cmd_get_self_test_results = 0x04,
    ipmi_cmd_get_acpi_power_state = 0x07,
    ipmi_cmd_get_device_guid = 0x08,
    ipmi_cmd_get_command_support = 0x0A,
    ipmi_cmd_set_bmc_global_enables = 0x2E,
    ipmi_cmd_get_bmc_global_enables = 0x2F,
    ipmi_cmd_get_channel_info = 0x42
};

// Completion codes (byte 0 of every response). Only 0 is ever tested; the
// rest are here so that a reader of a dump can look the code up.
enum IPMI_CompletionCodes {
    ipmi_cc_normally_cc = 0x00,
    ipmi_cc_device_specific = 0x01,
    ipmi_cc_cmd_specific = 0x80,
    ipmi_cc_node_busy = 0xC0,
    ipmi_cc_invalid_cmd = 0xC1,
    ipmi_cc_inv_cmd_for_LUN = 0xC2,
    ipmi_cc_timeout = 0xC3,
    ipmi_cc_out_of_space = 0xC4,
    ipmi_cc_res_cancelled = 0xC5,
    ipmi_cc_req_data_trunc = 0xC6,
    ipmi_cc_req_data_len_inv = 0xC7,
    ipmi_cc_req_data_field_len_exc = 0xC8,
    ipmi_cc_param_out_of_range = 0xC9,
    ipmi_cc_no_number_of_ret_data_bytes = 0xCA,
    ipmi_cc_no_sensor_data_or_record = 0xCB,
    ipmi_cc_inv_req_data_field = 0xCC,
    ipmi_cc_illegal_cmd_for_sensor_or_rec = 0xCD,
    ipmi_cc_no_cmd_response = 0xCE,
    ipmi_cc_no_execute_dupl_req = 0xCF,
    ipmi_cc_no_response_SDR_update = 0xD0,
    ipmi_cc_no_response_firmware_update = 0xD1,
    ipmi_cc_no_response_BMC_initialization = 0xD2,
    ipmi_cc_destination_unavailable = 0xD3,
    ipmi_cc_insufficient_priv_or_security = 0xD4,
    ipmi_cc_cmd_or_param_not_supported = 0xD5,
    ipmi_cc_param_illegal = 0xD6,
    ipmi_cc_unspecific_error = 0xFF
};

// First payload byte after the enterprise number of the OEM commands.
enum IPMI_OEMCmdSpecifiers {
    cmd_spec_space_status = 0x00,
    cmd_spec_space_read = 0x01,
    cmd_spec_space_write = 0x02,
    cmd_spec_space_update = 0x03,
    cmd_spec_space_nvram_backup_status = 0x04,
    cmd_spec_get_eeprom_version_info = 0x12,
    cmd_spec_get_cpuinfo = 0x15,
    cmd_spec_get_memory_info = 0x18,
    cmd_spec_memory_module_status = 0x48,
    cmd_spec_memory_module_configuration = 0x49
};

// OEM command codes of the controller's maker.
enum IPMI_OEMCmds { ipmi_oemcmd_get_slot_number = 0x18, ipmi_oemcmd_group_bmc = 0xF5 };

// IANA private enterprise numbers, as carried (LSB first, 3 bytes) in OEM
// requests and in the Get Device ID answer.
enum IANA_Manufacturer_ID {
    iana_vardo = 10368,  // 0x002880
    iana_intel = 343,
    iana_dell = 674,
    iana_hp = 11
};

// Records as the channel delivers them: byte 0 of every answer is the
// completion code. Multi-byte fields are little-endian on the wire, as on the
// hosts this library runs on. Bit-fields are allocated from bit 0 up (GCC on x86).
#pragma pack(push, 1)

struct GetDeviceIdFirmwareRevision1 {
    unsigned char majorFirmwareRevision : 7;  // binary, 0 to 127
    unsigned char deviceAvailable : 1;
};

struct GetDeviceIdAddDeviceSupport {
    unsigned char sensorDevice : 1;
    unsigned char sdrRepositoryDevice : 1;
    unsigned char selDevice : 1;
    unsigned char fruInventoryDevice : 1;
    unsigned char ipmbEventReceiver : 1;
    unsigned char ipmbEventGenerator : 1;
    unsigned char bridge : 1;
    unsigned char chassisDevice : 1;
};

// Get Device ID answer. The four auxiliary bytes are optional on the wire; a
// shorter answer leaves them 0.
struct GetDeviceIdRespData {
    unsigned char completionCode;
    unsigned char deviceId;
    unsigned char deviceRevision;
    GetDeviceIdFirmwareRevision1 firmwareRevision_1;
    unsigned char firmwareRevision_2;  // minor firmware revision
    unsigned char ipmiVersion;
    GetDeviceIdAddDeviceSupport addDeviceSupport;
    unsigned char manufacturerId[3];  // IANA number, least significant byte first
    unsigned char productId[2];       // least significant byte first
    unsigned char auxFirmwareRevision1[3];
    unsigned char auxFirmwareRevision2;
};
static_assert(sizeof(GetDeviceIdRespData) == 16, "Get Device ID answer is 16 bytes");

// OEM request for the firmware versions of one of the BMC's EEPROMs.
struct QelGetEEPROMVersionInfoReq {
    unsigned short iana_enterprise_number;   // low 16 bits of iana_vardo
    unsigned char iana_enterprise_number_1;  // its high 8 bits
    unsigned char cmd_specifier;             // cmd_spec_get_eeprom_version_info
    unsigned char EEPROM_num;                // 0 or 1
};
static_assert(sizeof(QelGetEEPROMVersionInfoReq) == 5, "EEPROM version request is 5 bytes");

struct QelGetEEPROMVersionInfoData {
    unsigned char completionCode;
    unsigned short iana_enterprise_number;
    unsigned char iana_enterprise_number_1;
    unsigned char status;
    unsigned char MajorFWRevision;
    unsigned char MinorFWRevision;
    unsigned char AuxFWRevision_bin[3];
    unsigned char AuxFWRevision_char;
    unsigned char MajorSDRRevision;
    unsigned char MinorSDRRevision;
    unsigned char SDRRRevision_char;
    unsigned char SDRR_ID_lsb;
    unsigned char SDRR_ID_msb;
    unsigned char MajorBooterRevision;
    unsigned char MinorBooterRevision;
    unsigned short AuxBooterRevision;
};
static_assert(sizeof(QelGetEEPROMVersionInfoData) == 20, "EEPROM version answer is 20 bytes");

#pragma pack(pop)

}  // namespace qelIpmi

#endif  // QEL_IPMI_DEFS_H
