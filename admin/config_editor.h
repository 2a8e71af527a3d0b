// The configuration lines and the route editor over the service's registry
// key. Route changes take effect at the service's next start: the running
// service is never told.
#pragma once

// Reads value `val` of the parameters key into `dat` (260 bytes) as text,
// whatever its type. Returns 1, or 0 when the key cannot be opened or the
// value is missing or longer than 259 bytes (dat is not to be used then).
int CargaValor(const char* val, char* dat);
// Stores `dat` as REG_SZ value `val`, its NUL counted. Returns 0 always: the
// outcome shows only in the next redraw.
int GrabaValor(const char* val, const char* dat);
// Deletes value `val`. Returns 0 always, as GrabaValor.
int EliminaValor(const char* val);

// Writes the log directory, debug and route lines from row 6 at column 4 in
// the current colours, reloads the route table, and returns the first row
// below the lines.
int CargaOpciones(void);
// Draws the configuration screen; returns the row of its menu line.
int PantallaConfig(void);
// Runs the configuration screen until key "3"; returns 0.
int CambiaConfig(const char* srvname);
// Stores a new route under the lowest number free at the last load.
void AnadirRuta(int portori, const char* ipadd, int portdes);
// Deletes route number `del` if the last load showed it.
void BorrarRuta(int del);
