import { useEffect, useRef } from 'react';
import uPlot from 'uplot';
import type { HistoryPoint } from '../events';
import { chartTimeTicks, formatTime, parseTime } from '../format';

const HEIGHT = 200;
// Tick steps of the time axis, in seconds: the points come every 5 s, so no step below a second.
const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800];

export interface ChartLabels {
  time: string;
  up: string;
  down: string;
}

// The legend's series as the page's language writes them: the time column's label and its values
// in that language too, not the chart library's own English "Time".
export function legendSeries(labels: ChartLabels): uPlot.Series[] {
  return [
    { label: labels.time, value: (_u, v) => (v === null ? '--' : formatTime(v * 1000)) },
    { label: labels.up, stroke: '#06b6d4', width: 2 },
    { label: labels.down, stroke: '#8b5cf6', width: 2 },
  ];
}

export function ThroughputChart({ history, labels }: { history: HistoryPoint[]; labels: ChartLabels }) {
  const host = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);

  const data = (): uPlot.AlignedData => [
    history.map((p, i) => (parseTime(p.ts)?.getTime() ?? i * 5000) / 1000),
    history.map((p) => p.up / 1024),
    history.map((p) => p.down / 1024),
  ];

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const p = new uPlot(
      {
        width: el.clientWidth,
        height: HEIGHT,
        legend: { show: true },
        axes: [
          {
            stroke: '#94a3b8',
            grid: { stroke: '#1e293b' },
            incrs: TIME_STEPS,
            values: (_u, splits, _axis, _space, incr) => chartTimeTicks(splits, incr),
          },
          { stroke: '#94a3b8', grid: { stroke: '#1e293b' }, label: 'KB/s' },
        ],
        series: legendSeries(labels),
      },
      data(),
      el,
    );
    plot.current = p;
    // The panel may still be hidden (no width) when the chart is made, and its width follows the
    // layout, not only the window: the chart follows the element itself.
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth > 0 && el.clientWidth !== width) {
        width = el.clientWidth;
        p.setSize({ width, height: HEIGHT });
      }
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      p.destroy();
      plot.current = null;
    };
  }, [labels.time, labels.up, labels.down]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    plot.current?.setData(data());
  }, [history]); // eslint-disable-line react-hooks/exhaustive-deps

  return <div ref={host} className="chart" data-testid="throughput-chart" data-points={history.length} />;
}
