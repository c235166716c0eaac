// A baseline for the health benchmark: Go's net/http answering GET
// /api/health with the same bytes as the daemon (status line, Content-Type,
// Date, Content-Length, the same JSON body). Built and started by
// health_bench; not part of the build or the tests.
//
//	go_health <host:port> <version>
package main

import (
	"fmt"
	"net/http"
	"os"
	"strconv"
	"time"
)

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: go_health host:port version")
		os.Exit(2)
	}
	version := strconv.Quote(os.Args[2])
	mux := http.NewServeMux()
	mux.HandleFunc("/api/health", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(200)
		fmt.Fprintf(w, "{\"status\":\"ok\",\"timestamp\":%d,\"version\":%s}\n", time.Now().Unix(), version)
	})
	srv := &http.Server{Addr: os.Args[1], Handler: mux, ReadHeaderTimeout: 10 * time.Second,
		ReadTimeout: 30 * time.Second, WriteTimeout: 120 * time.Second, IdleTimeout: 120 * time.Second}
	if err := srv.ListenAndServe(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
