select id, schedule_id, name, (extract(epoch from start_date) * 1000)::int8, (extract(epoch from end_date) * 1000)::int8,
       month_num, week_num, week_day, day_or_month_num, stamp
from schedule_patterns where schedule_id = {%1} order by id
