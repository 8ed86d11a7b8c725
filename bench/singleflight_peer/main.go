// The miss workload of `map_harness peer`, given to Go's singleflight through its public Do: one
// caller, 1,000,000 distinct URLs made beforehand, each call's function returning at once, timed
// per round of the million; prints the median of the rounds in the harness's own form.
package main

import (
	"fmt"
	"sort"
	"time"

	"golang.org/x/sync/singleflight"
)

const (
	urlCount = 1000000
	rounds   = 11
)

func main() {
	urls := make([]string, urlCount)
	for i := range urls {
		urls[i] = fmt.Sprintf("https://bench.invalid/objects/%010d", i)
	}
	var group singleflight.Group
	fetch := func() (interface{}, error) { return []byte{7}, nil }
	correct := 0
	perCall := make([]float64, 0, rounds)
	for r := 0; r < rounds; r++ {
		start := time.Now()
		for _, url := range urls {
			v, err, _ := group.Do(url, fetch)
			if err == nil && len(v.([]byte)) == 1 {
				correct++
			}
		}
		perCall = append(perCall, float64(time.Since(start).Nanoseconds())/urlCount)
	}
	sort.Float64s(perCall)
	fmt.Printf("go singleflight: Do on %d distinct URLs, one caller, %.1f ns per call "+
		"(median of %d rounds; min %.1f, max %.1f), %d correct of %d\n",
		urlCount, perCall[len(perCall)/2], rounds, perCall[0], perCall[len(perCall)-1],
		correct, urlCount*rounds)
}
