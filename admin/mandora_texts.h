// Texts shown on both of Mandora's screens.
#pragma once

// The maker's web address, at column 35 of row 1.
constexpr char kMakerAddress[] = "www.pasarel.example";

// The service Mandora watches and steers.
constexpr char kServiceName[] = "PasarelSvc";
